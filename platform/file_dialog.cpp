// file_dialog.cpp -- the steps of the file dialog that no toolkit takes: the default extension.
#include "platform/window.h"

std::string ApplyDefaultExtension(const std::string& path, const char* extension,
                                  const char* separators) {
  if (!extension || !*extension || path.empty()) return path;
  const size_t separator = path.find_last_of(separators);
  const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  if (name.empty() || name.find('.') != std::string::npos) return path;
  return path + "." + extension;
}

void ApplyDialogDefaultExtension(const FileDialogSpec& spec, FileDialogAnswer* answer,
                                 const char* separators,
                                 const std::function<bool(const std::string&)>& existsAsTyped) {
  // An open dialog takes an existing name as it is; otherwise a name without an extension gets
  // the default one.
  if (answer->outcome == FileDialogOutcome::Chosen && (spec.save || !existsAsTyped(answer->path)))
    answer->path = ApplyDefaultExtension(answer->path, spec.defaultExtension, separators);
}
