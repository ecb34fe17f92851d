// process.cpp -- child processes on Windows: CreateProcessW with only the output files
// inherited, each in a console process group of its own, waited for through their handles.
#include "platform/process.h"

#include "platform/win32/win32.h"

#include <algorithm>
#include <chrono>

namespace {

// The object behind a ProcessHandle: ProcessStart allocates it, ProcessClose closes its handles
// and deletes it, so a handle must not be used after that.
struct Child {
  HANDLE process = nullptr;
  // Also the id of the child's process group, since it is started as the root of a new one;
  // ProcessInterrupt relies on that.
  DWORD id = 0;
  // Set once ProcessWaitAny has reported the exit code; from then on the child is neither reported
  // again nor interrupted or killed.
  bool reaped = false;
  HANDLE interrupt = nullptr;  // the event the child watches for Ctrl+C (WatchInterrupts)
};

Child* ChildOf(ProcessHandle process) { return reinterpret_cast<Child*>(process); }

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a
// blank or a quote, with the backslashes before a quote doubled.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  // An empty argument falls through to the quotes and becomes "", otherwise it would vanish from
  // the child's argument list.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote. For a\"b one was held back, so three are
    // written and then the quote: a\\\"b. Before any other character they go out unchanged.
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The handle is inheritable, as the child's handle list requires. Failure gives
// INVALID_HANDLE_VALUE, which stops the start, while Duplicated gives null, which does not.
HANDLE OpenInherited(const std::wstring& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An inheritable copy of a standard handle, which the caller can close without losing this
// process's own output.
HANDLE Duplicated(HANDLE h) {
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

std::string SystemText(DWORD error) {
  wchar_t* text = nullptr;
  // The system allocates the text, hence the LocalFree below. Inserts are ignored because no
  // arguments are passed for placeholders such as %1.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text ? win32::ToUtf8(text) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

}  // namespace

ProcessHandle ProcessStart(const std::string& program, const std::vector<std::string>& arguments,
                           const ProcessOptions& options, std::string* error) {
  const std::wstring path = win32::FromUtf8(program);
  std::wstring line;
  AppendQuoted(line, path);
  for (const std::string& a : arguments) AppendQuoted(line, win32::FromUtf8(a));

  HANDLE in = OpenInherited(L"NUL", false);
  HANDLE out = options.stdoutPath.empty() ? Duplicated(GetStdHandle(STD_OUTPUT_HANDLE))
                                          : OpenInherited(win32::WidePath(options.stdoutPath), true);
  HANDLE err = options.stderrPath.empty() ? Duplicated(GetStdHandle(STD_ERROR_HANDLE))
                                          : OpenInherited(win32::WidePath(options.stderrPath), true);
  // Runs on success too: the child then holds its own copies, and keeping these open would hold
  // the output files open here.
  auto closeAll = [&] {
    for (HANDLE h : {in, out, err})
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    if (error) *error = SystemText(GetLastError());
    closeAll();
    return kNoProcess;
  }

  // Only these three handles are inherited: a child never holds another child's files.
  HANDLE handles[3];
  DWORD count = 0;
  // Null handles and repeats are left out, as the system refuses a list with either. The NUL input
  // is valid by now, so the list is never empty.
  for (HANDLE h : {in, out, err})
    if (h && std::find(handles, handles + count, h) == handles + count) handles[count++] = h;
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports the size the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributeBytes(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
  // The list keeps a pointer to the handles array, not a copy, so the array must live until the
  // list is deleted.
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    if (error) *error = SystemText(GetLastError());
    closeAll();
    return kNoProcess;
  }
  // The child's Ctrl+C: an event of its own, named in its environment.
  static unsigned long counter = 0;
  const std::wstring eventName = L"Local\\korrin-interrupt-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(++counter);
  // Manual reset: once set it stays set, so an interrupt sent before the child starts watching is
  // still seen. If creation fails, the child starts without it and only the console event is left.
  HANDLE interrupt = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  // CreateProcessW gets no environment block, so the child copies this process's; the variable
  // must be set before the call and is removed right after it.
  if (interrupt) SetEnvironmentVariableW(L"KORRIN_INTERRUPT_EVENT", eventName.c_str());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // The command line is passed as writable memory because CreateProcessW may change it.
  // Inheritance must be TRUE even with a handle list, which only narrows what is passed on.
  const BOOL started = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                                          EXTENDED_STARTUPINFO_PRESENT,
                                      nullptr, nullptr, &startup.StartupInfo, &info);
  // Taken at once, before the cleanup calls below can overwrite it.
  const DWORD failure = GetLastError();
  if (interrupt) SetEnvironmentVariableW(L"KORRIN_INTERRUPT_EVENT", nullptr);
  DeleteProcThreadAttributeList(attributes);
  closeAll();
  if (!started) {
    if (interrupt) CloseHandle(interrupt);
    if (error) *error = SystemText(failure);
    return kNoProcess;
  }
  CloseHandle(info.hThread);
  Child* child = new Child;
  child->process = info.hProcess;
  child->id = info.dwProcessId;
  child->interrupt = interrupt;
  return reinterpret_cast<ProcessHandle>(child);
}

// Returns the index in processes of a child that has ended, with its exit code in status, or -1 on
// timeout, on failure or when no unreported child is left. A negative timeout waits without limit.
int ProcessWaitAny(const std::vector<ProcessHandle>& processes, int timeoutMs, int* status) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::vector<HANDLE> handles;
  // Maps a place in handles back to the caller's index: with the first of three children already
  // reaped, it holds 1 and 2.
  std::vector<size_t> indexOf;
  for (size_t i = 0; i < processes.size(); ++i) {
    Child* child = ChildOf(processes[i]);
    if (!child || child->reaped) continue;
    handles.push_back(child->process);
    indexOf.push_back(i);
  }
  if (handles.empty()) {
    // Sleeping out the timeout keeps a polling caller from spinning; a negative one returns at
    // once, as no child could end the wait.
    if (timeoutMs > 0) Sleep(static_cast<DWORD>(timeoutMs));
    return -1;
  }
  for (;;) {
    // At most 64 handles a wait: more are looked at in turns of 20 ms.
    const bool turns = handles.size() > MAXIMUM_WAIT_OBJECTS;
    // With 100 handles the passes cover 64 and then 36, each without blocking.
    for (size_t at = 0; at < handles.size(); at += MAXIMUM_WAIT_OBJECTS) {
      const DWORD n = static_cast<DWORD>(std::min<size_t>(MAXIMUM_WAIT_OBJECTS, handles.size() - at));
      DWORD wait = 0;
      if (!turns) {
        if (timeoutMs < 0) {
          wait = INFINITE;
        } else {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
          wait = left > 0 ? static_cast<DWORD>(left) : 0;
        }
      }
      const DWORD r = WaitForMultipleObjects(n, handles.data() + at, FALSE, wait);
      if (r < WAIT_OBJECT_0 + n) {
        const size_t k = at + (r - WAIT_OBJECT_0);
        Child* child = ChildOf(processes[indexOf[k]]);
        // Stays as the status if the exit code cannot be read.
        DWORD code = 255;
        GetExitCodeProcess(child->process, &code);
        child->reaped = true;
        *status = static_cast<int>(code);
        return static_cast<int>(indexOf[k]);
      }
      if (r == WAIT_FAILED) return -1;
    }
    // Checked after a full look, so a timeout of 0 still finds a child that has already ended.
    if (timeoutMs >= 0 && Clock::now() >= until) return -1;
    if (turns) Sleep(20);
  }
}

void ProcessInterrupt(ProcessHandle process) {
  Child* child = ChildOf(process);
  if (!child || child->reaped) return;
  if (child->interrupt) SetEvent(child->interrupt);
  // The child's group is its own, so Ctrl+Break is the console event that reaches it.
  GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->id);
}

// Does not wait or mark the child as reaped, so ProcessWaitAny can still collect its exit code.
void ProcessKill(ProcessHandle process) {
  Child* child = ChildOf(process);
  if (child && !child->reaped) TerminateProcess(child->process, 137);
}

void ProcessClose(ProcessHandle process) {
  Child* child = ChildOf(process);
  if (!child) return;
  if (!child->reaped) {
    // Closing ends a child that was not reaped, so a caller that wants it to finish must wait for
    // it first. Termination is asynchronous, hence the wait that follows.
    TerminateProcess(child->process, 137);
    WaitForSingleObject(child->process, INFINITE);
  }
  CloseHandle(child->process);
  if (child->interrupt) CloseHandle(child->interrupt);
  delete child;
}

std::string ThisProgramPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // A length equal to the buffer size means the path was cut, so it is given as empty rather than
  // wrong.
  if (n == 0 || n >= path.size()) return std::string();
  path.resize(n);
  return win32::ToUtf8(path);
}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  // The call succeeds only on a console handle, so output redirected to a file or pipe gives
  // false.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::string HostName() {
  wchar_t name[256] = {};
  DWORD length = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length) || length == 0) return "-";
  // Measures first, then converts. The length is passed explicitly, so no terminating zero is
  // counted or ends up in the string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), out.data(), size, nullptr, nullptr);
  return out.empty() ? "-" : out;
}
