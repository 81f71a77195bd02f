#include "handler/quillet.h"

#include <algorithm>
#include <new>

#include "common/hresult.h"
#include "handler/launch.h"
#include "server/module_state.h"

namespace {

// The drop list's paths are read into a buffer of MAX_PATH characters; a longer path arrives cut
// to its first 259 characters.
constexpr UINT kPathBufferLength = 260;
constexpr UINT kAllFiles = 0xFFFFFFFF;
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER): the help text was cut to fit.
constexpr HRESULT kTextCut = static_cast<HRESULT>(0x8007007Au);
constexpr UINT kHelpTextBit = 1;
constexpr UINT kUnicodeBit = 4;
constexpr UINT kLargestBuffer = 0x7FFFFFFF;

// Gives back what GetData filled in, on every path out of Initialize.
class MediumOwner {
public:
  explicit MediumOwner(STGMEDIUM& medium) : m_medium(medium) {}
  MediumOwner(const MediumOwner&) = delete;
  MediumOwner& operator=(const MediumOwner&) = delete;
  ~MediumOwner() { ReleaseStgMedium(&m_medium); }

private:
  STGMEDIUM& m_medium;
};

// One lock on a global memory block; null Data when the lock failed.
class GlobalLockOwner {
public:
  explicit GlobalLockOwner(HGLOBAL block) : m_block(block), Data(GlobalLock(block)) {}
  GlobalLockOwner(const GlobalLockOwner&) = delete;
  GlobalLockOwner& operator=(const GlobalLockOwner&) = delete;
  ~GlobalLockOwner() {
    if (Data != nullptr) GlobalUnlock(m_block);
  }

private:
  HGLOBAL m_block;

public:
  void* const Data;
};

// Copies `text` (ending at its first NUL or its end) into `out` of `capacity` places (at least
// 1): characters until only one place is left, then a NUL. S_OK if all fitted, else kTextCut.
template <typename Char>
HRESULT CopyBounded(const Char* text, std::size_t length, Char* out, UINT capacity) {
  const std::size_t room = static_cast<std::size_t>(capacity) - 1;
  const std::size_t copied = std::min(length, room);
  std::copy_n(text, copied, out);
  out[copied] = Char{};
  return copied == length ? S_OK : kTextCut;
}

// The length of `text` up to its first NUL.
std::size_t TextLength(const WString& text) {
  const std::size_t end = text.find(WSTR('\0'));
  return end == WString::npos ? text.size() : end;
}

}  // namespace

CQuillet::CQuillet() { IncrementLock(); }

CQuillet::~CQuillet() {
  Catalogue.reset();
  DecrementLock();
  // Files goes with the members.
}

std::span<const CComObjectRootBase::InterfaceEntry> CQuillet::InterfaceTable() {
  static const CComObjectRootBase::InterfaceEntry entries[] = {
      {&IID_IShellExtInit, &ComFace<CQuillet, IShellExtInit>},
      {&IID_IContextMenu, &ComFace<CQuillet, IContextMenu>},
  };
  return entries;
}

void CQuillet::EnsureCatalogue() {
  if (Catalogue) return;
  // Built aside and kept only when whole: running out of memory leaves it absent, to be tried
  // again by the next operation, rather than half-loaded for good.
  auto loaded = std::make_unique<CommandCatalogue>();
  LoadCatalogue(*loaded);
  Catalogue = std::move(loaded);
}

// Returns E_INVALIDARG when the data object has no drop list, its memory cannot be locked, or it
// names no file; E_OUTOFMEMORY when memory runs out while the paths are read, in which case the
// files of this call are taken out again, so Files is as before the call.
STDMETHODIMP CQuillet::Initialize(PCIDLIST_ABSOLUTE, IDataObject* data, HKEY) {
  if (data == nullptr) return E_INVALIDARG;
  FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  medium.tymed = TYMED_HGLOBAL;
  medium.hGlobal = nullptr;
  medium.pUnkForRelease = nullptr;
  if (FAILED(data->GetData(&format, &medium))) return E_INVALIDARG;
  const MediumOwner release(medium);
  const GlobalLockOwner lock(medium.hGlobal);
  if (lock.Data == nullptr) return E_INVALIDARG;

  const auto drop = static_cast<HDROP>(medium.hGlobal);
  const UINT count = DragQueryFileW(drop, kAllFiles, nullptr, 0);
  const std::size_t before = Files.size();
  try {
    for (UINT index = 0; index < count; ++index) {
      WCHAR path[kPathBufferLength] = {};
      const UINT length = DragQueryFileW(drop, index, path, kPathBufferLength);
      Files.push_back(SelectedFile::FromPath(WString(path, std::min(length, kPathBufferLength - 1))));
    }
  } catch (const std::bad_alloc&) {
    Files.erase(Files.begin() + static_cast<std::ptrdiff_t>(before), Files.end());
    return E_OUTOFMEMORY;
  }
  return count >= 1 ? S_OK : E_INVALIDARG;
}

// Returns the number of identifiers claimed, the HRESULT of a failed InsertMenuW (E_FAIL when it
// set no error; the items inserted so far stay), or E_OUTOFMEMORY when the catalogue could not be loaded for lack of
// memory (nothing inserted).
STDMETHODIMP CQuillet::QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                        UINT flags) {
  if ((flags & CMF_DEFAULTONLY) != 0) return S_OK;
  try {
    EnsureCatalogue();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const std::size_t count = Catalogue->size();
  // Visited last to first at one position, so the items end up in catalogue order. Identifiers
  // are compared in 64 bits: idCmdFirst + offset must not wrap past idCmdLast.
  for (std::size_t offset = count; offset-- > 0;) {
    const std::uint64_t id = std::uint64_t{idCmdFirst} + offset;
    if (id > idCmdLast) continue;
    const Command& command = (*Catalogue)[offset];
    if (!command.AppliesToAny(Files)) continue;
    // Both texts are used up to their first NUL: a default value that exists, even empty, keeps
    // its NUL and so is never empty here.
    const WCHAR* text = command.MenuText.empty() ? command.KeyName.c_str() : command.MenuText.c_str();
    if (!InsertMenuW(menu, indexMenu, MF_BYPOSITION, static_cast<UINT_PTR>(id), text)) {
      return HResultFromFailedCall();
    }
  }
  if (idCmdLast < idCmdFirst) return S_OK;
  const std::uint64_t range = std::uint64_t{idCmdLast} - idCmdFirst + 1;
  const std::uint64_t claimed = std::min<std::uint64_t>({count, range, 0x7FFFFFFF});
  return static_cast<HRESULT>(claimed);
}

// Loads the catalogue itself when no QueryContextMenu or GetCommandString did, so an offset is
// judged against the same catalogue either way. E_INVALIDARG for a string verb or an offset
// beyond the catalogue, E_OUTOFMEMORY when the catalogue could not be loaded for lack of memory,
// otherwise LaunchCommand's result unchanged.
STDMETHODIMP CQuillet::InvokeCommand(CMINVOKECOMMANDINFO* info) {
  if (info == nullptr) return E_INVALIDARG;
  const auto verb = reinterpret_cast<ULONG_PTR>(info->lpVerb);
  if ((verb >> 16) != 0) return E_INVALIDARG;
  const std::size_t offset = verb & 0xFFFF;
  try {
    EnsureCatalogue();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (offset >= Catalogue->size()) return E_INVALIDARG;
  return LaunchCommand((*Catalogue)[offset], Files);
}

// S_OK, E_INVALIDARG, kTextCut (the cut text is in the buffer), E_OUTOFMEMORY when the catalogue
// or the conversion's buffer could not be had, or the HRESULT of a failed conversion to the ANSI
// code page (nothing written then).
STDMETHODIMP CQuillet::GetCommandString(UINT_PTR idCmd, UINT type, UINT*, CHAR* name, UINT cchMax) {
  try {
    EnsureCatalogue();
    if (idCmd >= Catalogue->size()) return E_INVALIDARG;
    if ((type & (kHelpTextBit | kUnicodeBit)) == 0) return E_INVALIDARG;
    if (cchMax == 0 || cchMax > kLargestBuffer || name == nullptr) return E_INVALIDARG;

    const WString& help = (*Catalogue)[idCmd].HelpText;
    const std::size_t length = TextLength(help);
    if ((type & kUnicodeBit) != 0) {
      return CopyBounded(help.data(), length, reinterpret_cast<WCHAR*>(name), cchMax);
    }

    // The text with its terminator. Two bytes per wide character hold any double-byte code page,
    // but not UTF-8 as the ANSI code page, where one character may take three: the buffer is
    // sized by asking first, so such a help text converts instead of failing.
    const WString terminated(help.data(), length);
    const int units = static_cast<int>(length) + 1;
    int size = WideCharToMultiByte(CP_THREAD_ACP, 0, terminated.c_str(), units, nullptr, 0, nullptr,
                                   nullptr);
    size = std::max(size, units * 2);
    std::string converted(static_cast<std::size_t>(size), '\0');
    const int written = WideCharToMultiByte(CP_THREAD_ACP, 0, terminated.c_str(), units,
                                            converted.data(), size, nullptr, nullptr);
    if (written == 0) {
      // Nothing was converted, so nothing is copied.
      return HResultFromFailedCall();
    }
    const std::size_t bytes = converted.find('\0');
    return CopyBounded(converted.data(), bytes == std::string::npos ? converted.size() : bytes, name,
                       cchMax);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
