// What the host reports about one file: the handler's classification of it, the optional-header
// layout it was read with, and why it could not be read at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace host {

enum class ImageFormat { Pe32, Pe32Plus };

struct FileReport {
  std::string Path;  // UTF-8, as the system saw it
  DWORD Kinds = 0;
  std::optional<ImageFormat> Format;  // set for every PE image
  // Set when the file could not be opened or mapped; a readable file that is no image has none.
  std::optional<DWORD> ErrorCode;
  std::string Error;
};

// Classifies the file at a UTF-8 path the way the handler does.
FileReport ReportOn(std::string_view utf8Path);

// Classifies bytes already read (standard input's) as the handler classifies a file that holds
// them; `name` is what the report calls them.
FileReport ReportOnBytes(std::string name, std::string_view bytes);

// Names of the kinds set in `kinds`: what the file is first, then what it does.
std::vector<std::string_view> KindNames(DWORD kinds);
std::string_view FormatName(ImageFormat format);

}  // namespace host
