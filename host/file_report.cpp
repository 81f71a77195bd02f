#include "host/file_report.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "image/pe_image.h"
#include "platform/text.h"

namespace host {
namespace {

// The image opens its file with these arguments; repeating that open is how the host learns
// why a file could not be read, without the classification itself reporting anything.
constexpr DWORD kOpenAccess = FILE_GENERIC_READ;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct ErrorText {
  DWORD Code;
  std::string_view Text;
};

// The reasons a user meets; any other code is shown as its number alone.
constexpr ErrorText kErrorTexts[] = {
    {ERROR_FILE_NOT_FOUND, "no such file"},
    {ERROR_PATH_NOT_FOUND, "no such folder"},
    {ERROR_ACCESS_DENIED, "access denied"},
    {ERROR_SHARING_VIOLATION, "in use by another program"},
    {ERROR_INVALID_NAME, "invalid name"},
    {ERROR_FILENAME_EXCED_RANGE, "name too long"},
    {ERROR_FILE_TOO_LARGE, "4 GiB or larger"},
    {ERROR_FILE_INVALID, "empty file"},  // what a mapping of a zero-length file fails with
    {ERROR_CANT_RESOLVE_FILENAME, "symbolic link loop"},
};

void SetError(FileReport& report, std::string_view step, DWORD code) {
  report.ErrorCode = code;
  report.Error = step;
  for (const ErrorText& known : kErrorTexts) {
    if (known.Code == code) {
      report.Error += ": ";
      report.Error += known.Text;
    }
  }
  report.Error += " (error " + std::to_string(code) + ")";
}

// The Win32 code inside a FACILITY_WIN32 HRESULT; any other HRESULT is shown whole.
DWORD Win32CodeOf(HRESULT result) {
  const auto bits = static_cast<DWORD>(result);
  return (bits & 0xFFFF0000u) == 0x80070000u ? (bits & 0xFFFFu) : bits;
}

void ExplainUnreadable(const WString& path, FileReport& report) {
  CFileHandle file;
  const HANDLE handle =
      ::CreateFileW(path.c_str(), kOpenAccess, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetError(report, "cannot open", ::GetLastError());
    return;
  }
  file.Handle = handle;
  CFileMapping mapping;
  const HRESULT result = mapping.Map(file.Handle);
  if (FAILED(result)) {
    SetError(report, "cannot map", Win32CodeOf(result));
    return;
  }
  report.Error = mapping.View == nullptr ? "cannot map (no error code)"
                                         : "could not be read, but can be now: the file changed meanwhile";
}

// What the name is when it exists and is neither a regular file nor a link to one; empty
// otherwise, and when its type cannot be learnt (the open then says why).
std::string_view NotRegularType(const WString& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(std::filesystem::path(path), error);
  switch (status.type()) {
    case std::filesystem::file_type::directory: return "directory";
    case std::filesystem::file_type::fifo: return "FIFO (named pipe)";
    case std::filesystem::file_type::character: return "character device";
    case std::filesystem::file_type::block: return "block device";
    case std::filesystem::file_type::socket: return "socket";
    case std::filesystem::file_type::unknown: return "special file";
    default: return {};
  }
}

struct KindName {
  DWORD Flag;
  std::string_view Name;
};

constexpr KindName kKindNames[] = {
    {KIND_NATIVE, "native"},
    {KIND_MANAGED, "managed"},
    {KIND_COM_SERVER, "COM server"},
};

}  // namespace

FileReport ReportOn(std::string_view utf8Path) {
  const WString path = platform::FromUtf8(utf8Path);
  FileReport report;
  report.Path = platform::ToUtf8(path);
  // One inspection gives the kinds, exactly as SelectedFile::FromPath makes them, and the format.
  // The image refuses a FIFO, device or socket without opening it for reading, so nothing here
  // waits for a writer or reads a device.
  const CPeImage image(path.c_str());
  report.Kinds = KindsOf(image);
  if (image.IsPe) report.Format = image.IsPe32Plus() ? ImageFormat::Pe32Plus : ImageFormat::Pe32;
  // The image maps the file before it inspects it; no Base means it never got that far. The user
  // then learns what a name that is no regular file is, rather than the code its open gave.
  if (image.Base == nullptr) {
    if (const std::string_view type = NotRegularType(path); !type.empty()) {
      report.Error = "not a regular file: ";
      report.Error += type;
    } else {
      ExplainUnreadable(path, report);
    }
  }
  return report;
}

FileReport ReportOnBytes(std::string name, std::string_view bytes) {
  FileReport report;
  report.Path = std::move(name);
  CPeImage image;
  image.Inspect(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
  report.Kinds = KindsOf(image);
  if (image.IsPe) report.Format = image.IsPe32Plus() ? ImageFormat::Pe32Plus : ImageFormat::Pe32;
  return report;
}

std::vector<std::string_view> KindNames(DWORD kinds) {
  std::vector<std::string_view> names;
  for (const KindName& kind : kKindNames) {
    if (kinds & kind.Flag) names.push_back(kind.Name);
  }
  return names;
}

std::string_view FormatName(ImageFormat format) { return format == ImageFormat::Pe32Plus ? "PE32+" : "PE32"; }

}  // namespace host
