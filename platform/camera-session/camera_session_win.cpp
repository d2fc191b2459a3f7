// The camera session's system side on Windows: the plug-in checked as a PE image and loaded as
// COM loads an in-process server, the process's views and private bytes read from the system,
// and the class registration kept in the registry.
#include "platform/camera-session/camera_session.h"

#include <windows.h>
// After windows.h, which it needs.
#include <malloc.h>
#include <psapi.h>

#include <algorithm>
#include <cwchar>
#include <string>

#include "base/utf16.h"
#include "platform/win32/error_text.h"

namespace camera_session {
namespace {

namespace fs = std::filesystem;
using win32::system_error;

// Owns a handle from CreateFileW and closes it exactly once. INVALID_HANDLE_VALUE, which
// CreateFileW returns on failure, means there is no handle, so the test is against that value and
// not against null.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Software\Classes\CLSID\{clsid}, under the user's or the machine's key.
std::wstring class_key(const com::CLSID& clsid) {
  // A relative key path; callers choose the hive it lives under.
  return L"Software\\Classes\\CLSID\\" + base::to_wide(com::guid_text(clsid).text);
}
std::wstring server_key(const com::CLSID& clsid) { return class_key(clsid) + L"\\InprocServer32"; }

// The default value of the class's InprocServer32 key under `root`; none without one.
base::Result<std::optional<fs::path>> read_server(HKEY root, const char* root_name, const com::CLSID& clsid) {
  const std::wstring key = server_key(clsid);
  auto failed = [&](LSTATUS status) {
    return base::fail(system_error(static_cast<DWORD>(status))
                          .context(fmt::format("read {}\\{}", root_name, base::from_wide(key))));
  };
  // Starts with MAX_PATH characters. On ERROR_MORE_DATA, `bytes` holds the size the value needs,
  // and the buffer grows to that plus one character before retrying; 600 bytes become 301
  // characters.
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    // REG_EXPAND_SZ comes expanded.
    const LSTATUS status = ::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    // A missing key or value means no registration, not a failure.
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<fs::path>{};
    if (status == ERROR_MORE_DATA) {
      value.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (status != ERROR_SUCCESS) return failed(status);
    // `bytes` now counts the value with its terminating null. wcsnlen cuts the string back to its
    // text, dropping that null and the unused rest of the buffer.
    value.resize(::wcsnlen(value.c_str(), bytes / sizeof(wchar_t)));
    // An empty default value counts as no registration.
    if (value.empty()) return std::optional<fs::path>{};
    return std::optional<fs::path>(fs::path(value));
  }
}

// The length includes the terminating null, as REG_SZ data holds it. A null name writes the key's
// default value.
base::Result<void> set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
  const LSTATUS status =
      ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return base::fail(system_error(static_cast<DWORD>(status)));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Plugin

base::Result<void> check_plugin_file(const fs::path& path) {
  // Without write sharing, the open fails while another handle is writing the file, and no writer
  // can open it during the check. Delete sharing still lets the file be renamed or removed.
  const FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return base::fail(system_error(::GetLastError()).context(fmt::format("open {}", path.string())));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return base::fail(system_error(::GetLastError()).context(fmt::format("stat {}", path.string())));
  }
  // Directories, pipes and devices are refused; only a disk file has a size that bounds an image.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return base::fail(fmt::format("{} is not a file", path.string()));
  }
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  auto damaged = [&](const std::string& why) {
    return base::fail(fmt::format("the camera's plug-in {} is damaged ({}); install Tovra again", path.string(), why));
  };
  // Bounds each read by the file size before reading, and positions it through the OVERLAPPED
  // offset split into two 32-bit halves. A short read counts as a failure.
  auto read_at = [&](void* into, DWORD length, uint64_t offset) {
    if (offset + length > size) return false;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ::ReadFile(file.get(), into, length, &read, &at) && read == length;
  };
  IMAGE_DOS_HEADER dos{};
  // A file shorter than the DOS header fails here with its size.
  if (!read_at(&dos, sizeof dos, 0)) return damaged(fmt::format("{} bytes, too short for a library", size));
  // A negative e_lfanew is refused before it becomes an unsigned offset.
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return damaged("not a 64-bit shared library");
  const uint64_t nt_at = static_cast<uint64_t>(dos.e_lfanew);
  IMAGE_NT_HEADERS64 nt{};
  // The reported end is where the NT headers would stop. For example, e_lfanew 128 plus the
  // 264-byte headers gives 392.
  if (!read_at(&nt, sizeof nt, nt_at)) {
    return damaged(fmt::format("it ends at byte {} of {}", size, nt_at + sizeof nt));
  }
  const IMAGE_FILE_HEADER& header = nt.FileHeader;
  const IMAGE_OPTIONAL_HEADER64& optional = nt.OptionalHeader;
  // The checks cover the signature, the machine, the DLL flag and the PE32+ magic. The optional
  // header must also reach DataDirectory and hold every directory it claims, at most 16. This
  // keeps the read of the security entry below inside what the header declares.
  if (nt.Signature != IMAGE_NT_SIGNATURE || header.Machine != IMAGE_FILE_MACHINE_AMD64 ||
      (header.Characteristics & IMAGE_FILE_DLL) == 0 || optional.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      header.SizeOfOptionalHeader < offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) ||
      optional.NumberOfRvaAndSizes > IMAGE_NUMBEROF_DIRECTORY_ENTRIES ||
      header.SizeOfOptionalHeader <
          offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) + optional.NumberOfRvaAndSizes * sizeof(IMAGE_DATA_DIRECTORY)) {
    return damaged("not a 64-bit shared library");
  }
  // Every byte the loader maps (the headers and each section's data), the symbol table with its
  // strings and the signature must be inside the file: the loader refuses a cut-off image only
  // in part, and a signature check reads to the end.
  const uint64_t sections_at = nt_at + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + header.SizeOfOptionalHeader;
  // The section table follows the optional header at its declared size, not the struct's size.
  // `needed` starts at the larger of the headers' stated size and the table's end.
  uint64_t needed = std::max<uint64_t>(optional.SizeOfHeaders,
                                       sections_at + uint64_t{header.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER));
  // As in the ELF check, the loop stops once `needed` passes the size. The section table is
  // already counted, so these reads stay in bounds.
  for (WORD i = 0; i < header.NumberOfSections && needed <= size; ++i) {
    IMAGE_SECTION_HEADER section{};
    if (!read_at(&section, sizeof section, sections_at + uint64_t{i} * sizeof section)) break;
    // A section with no raw data has no bytes in the file, so its PointerToRawData is not counted.
    if (section.SizeOfRawData != 0) {
      needed = std::max(needed, uint64_t{section.PointerToRawData} + section.SizeOfRawData);
    }
  }
  if (header.PointerToSymbolTable != 0 && needed <= size) {
    // COFF symbols are 18 bytes each, and the string table follows them, led by a 4-byte length
    // that counts itself. For example, 100 symbols at offset 65536 put the strings at 67336, and a
    // length of 500 makes the end 67836.
    const uint64_t strings_at = uint64_t{header.PointerToSymbolTable} + uint64_t{header.NumberOfSymbols} * 18;
    uint32_t strings_size = 0;
    needed = std::max(needed, strings_at + sizeof strings_size);
    if (read_at(&strings_size, sizeof strings_size, strings_at)) needed = std::max(needed, strings_at + strings_size);
  }
  // Index 4 exists only when the directory count reaches past it.
  if (optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_SECURITY) {
    // The one directory whose address is a file offset.
    const IMAGE_DATA_DIRECTORY& signature = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    // Its span ends at VirtualAddress plus Size, counted in file bytes.
    if (signature.Size != 0) needed = std::max(needed, uint64_t{signature.VirtualAddress} + signature.Size);
  }
  if (needed > size) return damaged(fmt::format("it ends at byte {} of {}", size, needed));
  return {};
}

base::Result<std::unique_ptr<Plugin>> Plugin::load(const fs::path& path) {
  TRY(check_plugin_file(path));
  std::unique_ptr<Plugin> plugin(new Plugin());
  plugin->path_ = path;
  std::error_code ec;
  // LOAD_WITH_ALTERED_SEARCH_PATH searches the DLL's own folder only when given an absolute path,
  // hence the conversion.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return base::fail(fmt::format("load {}: {}", path.string(), ec.message()));
  // As COM loads an in-process server: what the DLL imports is looked for in its own folder
  // first; a DLL the system cannot load gives an error here, never a dialog box.
  DWORD old_mode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  HMODULE module = ::LoadLibraryExW(absolute.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Read at once, before SetThreadErrorMode can overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  ::SetThreadErrorMode(old_mode, nullptr);
  // handle_ is still null here, so dropping the object frees nothing.
  if (module == nullptr) return base::fail(system_error(error).context(fmt::format("load {}", path.string())));
  plugin->handle_ = module;
  // FARPROC is a generic function pointer; the entries have the SDK's signatures.
  plugin->get_class_object_ =
      reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(::GetProcAddress(module, "DllGetClassObject")));
  plugin->can_unload_now_ =
      reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(::GetProcAddress(module, "DllCanUnloadNow")));
  // Returning drops the object, and its destructor frees the module.
  if (plugin->get_class_object_ == nullptr || plugin->can_unload_now_ == nullptr) {
    return base::fail(fmt::format("{} lacks DllGetClassObject or DllCanUnloadNow", path.string()));
  }
  return plugin;
}

Plugin::~Plugin() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

bool same_plugin_path(const fs::path& a, const fs::path& b) {
  // Compares ordinally and case-insensitively, without locale rules. lexically_normal also turns /
  // into \, so "C:/A/./x.dll" matches "c:\a\X.DLL".
  const std::wstring first = a.lexically_normal().native();
  const std::wstring second = b.lexically_normal().native();
  return ::CompareStringOrdinal(first.c_str(), static_cast<int>(first.size()), second.c_str(),
                                static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

bool is_mapped(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  // Finds only modules this process has already loaded, and adds no reference. When the absolute
  // path cannot be formed, the path as given is tried.
  return ::GetModuleHandleW(ec ? path.c_str() : absolute.c_str()) != nullptr;
}

size_t shared_memory_mappings() {
  // Views of a section backed by no file have no mapped file name.
  size_t count = 0;
  // Walks the address space from address zero, one region at a time.
  const char* at = nullptr;
  const void* counted = nullptr;
  MEMORY_BASIC_INFORMATION region{};
  while (::VirtualQuery(at, &region, sizeof region) == sizeof region) {
    // One view can span several regions of one allocation; remembering its base counts it only
    // once.
    if (region.Type == MEM_MAPPED && region.AllocationBase != counted) {
      counted = region.AllocationBase;
      wchar_t name[MAX_PATH];
      // A return of 0 means no file name was found for the view, which counts it.
      if (::GetMappedFileNameW(::GetCurrentProcess(), region.BaseAddress, name, MAX_PATH) == 0) ++count;
    }
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    // Stops if the next address wraps around. Past the highest address, VirtualQuery fails and
    // ends the loop.
    if (next <= at) break;
    at = next;
  }
  return count;
}

size_t anonymous_memory() {
  // Gives the CRT heap's unused memory back first, so freed memory does not count. A failed query
  // gives 0.
  _heapmin();
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
    return 0;
  }
  // PrivateUsage is the process's commit charge, its private bytes.
  return counters.PrivateUsage;
}

// ---------------------------------------------------------------------------------------
// The class registration

std::string class_registration_key(const com::CLSID& clsid) {
  // For messages: the user's InprocServer32 key, written out with the hive's name.
  return "HKEY_CURRENT_USER\\" + base::from_wide(server_key(clsid));
}

base::Result<std::optional<fs::path>> read_class_registration(const com::CLSID& clsid) {
  // Reads the user's hive only, unlike find_class.
  return read_server(HKEY_CURRENT_USER, "HKEY_CURRENT_USER", clsid);
}

base::Result<void> write_class_registration(const com::CLSID& clsid, const fs::path& plugin) {
  std::error_code ec;
  // An absolute path keeps the registration independent of the current folder of whichever process
  // reads it.
  const fs::path absolute = fs::absolute(plugin, ec);
  if (ec) return base::fail(fmt::format("plug-in path {}: {}", plugin.string(), ec.message()));
  HKEY key = nullptr;
  // Creates the class and InprocServer32 keys when they are missing, for this user only.
  const LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, server_key(clsid).c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return base::fail(system_error(static_cast<DWORD>(status)).context(fmt::format("create {}", class_registration_key(clsid))));
  }
  // Its objects aggregate the free-threaded marshaler: any apartment may call them.
  base::Result<void> written = set_string(key, nullptr, absolute.native());
  // ThreadingModel is written only after the default value succeeds. The key is closed whether or
  // not either write failed.
  if (written) written = set_string(key, L"ThreadingModel", L"Both");
  ::RegCloseKey(key);
  return base::with_context(std::move(written), fmt::format("write {}", class_registration_key(clsid)));
}

base::Result<void> remove_class_registration(const com::CLSID& clsid) {
  // Deletes the whole CLSID key with its subkeys, under the user's hive only. A key that is
  // already gone counts as success.
  const LSTATUS status = ::RegDeleteTreeW(HKEY_CURRENT_USER, class_key(clsid).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return base::fail(system_error(static_cast<DWORD>(status))
                          .context(fmt::format("remove HKEY_CURRENT_USER\\{}", base::from_wide(class_key(clsid)))));
  }
  return {};
}

base::Result<CameraClass> find_class(const com::CLSID& clsid) {
  // The user's registration first, then the machine's, as COM looks them up.
  std::optional<fs::path> plugin = TRY(read_server(HKEY_CURRENT_USER, "HKEY_CURRENT_USER", clsid));
  if (!plugin) plugin = TRY(read_server(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", clsid));
  if (!plugin) {
    // No registration in either hive gives REGDB_E_CLASSNOTREG, as on Linux.
    return base::fail(base::Error::from_platform(com::REGDB_E_CLASSNOTREG, mf::error_message(com::REGDB_E_CLASSNOTREG))
                          .context(fmt::format("class {}", com::guid_text(clsid).text)));
  }
  return CameraClass{clsid, *plugin};
}

}  // namespace camera_session
