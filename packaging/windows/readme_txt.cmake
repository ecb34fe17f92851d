# readme_txt.cmake -- writes README.txt of the Windows zip: the part of README.md between the
# comments "windows-readme-begin" and "windows-readme-end", as plain text with \r\n line ends.
# Usage: cmake -DREADME=README.md -DOUT=README.txt -DVERSION=x.y.z -P readme_txt.cmake
file(READ ${README} text)
string(FIND "${text}" "<!-- windows-readme-begin -->" begin)
string(FIND "${text}" "<!-- windows-readme-end -->" end)
if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "README.md lacks the windows-readme-begin/-end comments")
endif()
string(LENGTH "<!-- windows-readme-begin -->" skip)
math(EXPR begin "${begin} + ${skip}")
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${text}" ${begin} ${length} part)
string(STRIP "${part}" part)
# Markdown marks that read badly as plain text.
string(REGEX REPLACE "```[a-z]*\n" "" part "${part}")
string(REPLACE "**" "" part "${part}")
string(REPLACE "`" "" part "${part}")
string(REGEX REPLACE "(^|\n)##+ ([^\n]*)" "\\1\\2" part "${part}")
set(title "Korrin Form Test ${VERSION} for Windows")
string(REGEX REPLACE "." "=" rule "${title}")
set(part "${title}\n${rule}\n\n${part}\n")
string(REPLACE "\n" "\r\n" part "${part}")
file(WRITE ${OUT} "${part}")
