#include "kernel_image.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace cuda_dialect::host {
namespace {

constexpr std::uint32_t kFatbinMagic = 0xBA55ED50u;
constexpr std::size_t kFatbinHeaderSize = 16;
constexpr std::size_t kEntryPrefix = 16;       // kind, version, header size, payload size
constexpr std::size_t kEntryArchOffset = 28;
constexpr std::uint16_t kEntryKindElf = 2;
constexpr std::uint32_t kArch = 87;

constexpr std::uint16_t kElfMachineCuda = 190;
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::size_t kSymbolSize = 24;
constexpr std::uint32_t kSectionSymtab = 2;
constexpr std::uint32_t kSectionNobits = 8;
constexpr unsigned kSymbolFunc = 2;
constexpr unsigned kSymbolCudaEntry = 0x10;  // st_other flag of a kernel, as opposed to a device function
constexpr std::string_view kSharedPrefix = ".nv.shared.";

// A kernel's .nv.info.<name> section: a run of attributes, each a format byte, an attribute byte
// and a 16-bit word that is the value itself or, for sized attributes, the length of the value
// that follows.
constexpr std::string_view kInfoPrefix = ".nv.info.";
constexpr std::uint32_t kSectionKernelInfo = 0x70000000;  // SHT_LOPROC, as ptxas types it
constexpr std::uint8_t kFormatNoValue = 1, kFormatHalf = 3, kFormatSized = 4;
constexpr std::uint8_t kAttributeMaxThreads = 0x05;       // the launch bound: x, y, z
constexpr std::uint8_t kAttributeRequiredThreads = 0x10;  // the required block shape: x, y, z
constexpr std::uint8_t kAttributeParamInfo = 0x17;        // one parameter: ordinal, offset, size
constexpr std::size_t kParamInfoSize = 12;
constexpr unsigned kParamSizeShift = 18;  // the size is the top 14 bits of the parameter's last word
constexpr unsigned kRegisterShift = 24;   // a kernel's registers are the top byte of its code section's info

// A bounded view of bytes: every read is checked against its size.
struct Bytes {
  const unsigned char* data = nullptr;
  std::size_t size = 0;

  bool has(std::size_t offset, std::size_t length) const {
    return offset <= size && length <= size - offset;
  }
  template <class T>
  bool read(std::size_t offset, T& out) const {
    if (!has(offset, sizeof(T))) return false;
    std::memcpy(&out, data + offset, sizeof(T));
    return true;
  }
  bool sub(std::uint64_t offset, std::uint64_t length, Bytes& out) const {
    if (!has(offset, length)) return false;
    out = Bytes{data + offset, static_cast<std::size_t>(length)};
    return true;
  }
  // The NUL-terminated string at `offset`, false when it runs off the end.
  bool string(std::size_t offset, std::string_view& out) const {
    if (offset >= size) return false;
    const void* end = std::memchr(data + offset, 0, size - offset);
    if (end == nullptr) return false;
    out = std::string_view(reinterpret_cast<const char*>(data + offset),
                           static_cast<const unsigned char*>(end) - (data + offset));
    return true;
  }
};

struct Section {
  std::uint32_t name, type, link, info;
  std::uint64_t offset, size, entsize;
};

bool read_section(const Bytes& elf, std::uint64_t table, std::size_t index, Section& s) {
  const std::uint64_t at = table + index * kSectionHeaderSize;
  return elf.read(at + 0, s.name) && elf.read(at + 4, s.type) && elf.read(at + 24, s.offset) &&
         elf.read(at + 32, s.size) && elf.read(at + 40, s.link) && elf.read(at + 44, s.info) &&
         elf.read(at + 56, s.entsize);
}

// What a kernel's .nv.info.<name> section says of its launches.
struct KernelInfo {
  std::array<unsigned, 3> launch_bound{};
  std::array<unsigned, 3> required_block{};
  std::vector<std::size_t> param_sizes;
};

bool read_extents(const Bytes& value, std::array<unsigned, 3>& extents) {
  if (value.size != 3 * sizeof(std::uint32_t)) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint32_t extent = 0;
    value.read(4 * i, extent);
    if (extent == 0) return false;
    extents[i] = extent;
  }
  return true;
}

// False for a malformed run of attributes, or a parameter table whose ordinals are not 0 to n - 1,
// each once.
bool read_kernel_info(const Bytes& info, KernelInfo& out) {
  std::vector<std::pair<std::uint16_t, std::size_t>> params;  // ordinal, size
  for (std::size_t at = 0; at < info.size;) {
    std::uint8_t format = 0, attribute = 0;
    std::uint16_t word = 0;
    if (!info.read(at, format) || !info.read(at + 1, attribute) || !info.read(at + 2, word)) return false;
    at += 4;
    if (format != kFormatSized) {
      if (format < kFormatNoValue || format > kFormatHalf) return false;
      continue;
    }
    Bytes value;
    if (!info.sub(at, word, value)) return false;
    at += word;
    if (attribute == kAttributeMaxThreads && !read_extents(value, out.launch_bound)) return false;
    if (attribute == kAttributeRequiredThreads && !read_extents(value, out.required_block)) return false;
    if (attribute == kAttributeParamInfo) {
      std::uint16_t ordinal = 0;
      std::uint32_t last = 0;
      if (value.size != kParamInfoSize) return false;
      value.read(4, ordinal);
      value.read(8, last);
      params.emplace_back(ordinal, last >> kParamSizeShift);
    }
  }
  out.param_sizes.assign(params.size(), 0);
  std::vector<bool> seen(params.size(), false);
  for (const auto& [ordinal, size] : params) {
    if (ordinal >= params.size() || seen[ordinal]) return false;
    seen[ordinal] = true;
    out.param_sizes[ordinal] = size;
  }
  return true;
}

bool read_elf(const Bytes& elf, std::vector<ImageKernel>& kernels) {
  static constexpr unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little endian */};
  if (!elf.has(0, kElfHeaderSize) || std::memcmp(elf.data, ident, sizeof ident) != 0) return false;
  std::uint16_t machine = 0, shentsize = 0, shnum = 0, shstrndx = 0;
  std::uint64_t shoff = 0;
  elf.read(18, machine);
  elf.read(40, shoff);
  elf.read(58, shentsize);
  elf.read(60, shnum);
  elf.read(62, shstrndx);
  if (machine != kElfMachineCuda || shentsize != kSectionHeaderSize || shstrndx >= shnum) return false;
  if (!elf.has(shoff, static_cast<std::size_t>(shnum) * kSectionHeaderSize)) return false;

  std::vector<Section> sections(shnum);
  for (std::size_t i = 0; i < shnum; ++i) {
    if (!read_section(elf, shoff, i, sections[i])) return false;
  }
  Bytes names;
  if (sections[shstrndx].type == kSectionNobits ||
      !elf.sub(sections[shstrndx].offset, sections[shstrndx].size, names)) {
    return false;
  }

  std::vector<std::pair<std::string_view, std::uint64_t>> shared;  // .nv.shared.<kernel> sizes
  std::vector<std::pair<std::string_view, KernelInfo>> infos;      // .nv.info.<kernel>
  for (const Section& s : sections) {
    std::string_view name;
    if (!names.string(s.name, name)) return false;
    if (name.starts_with(kSharedPrefix)) shared.emplace_back(name.substr(kSharedPrefix.size()), s.size);
    if (name.starts_with(kInfoPrefix) && s.type == kSectionKernelInfo) {
      Bytes info;
      KernelInfo read;
      if (!elf.sub(s.offset, s.size, info) || !read_kernel_info(info, read)) return false;
      infos.emplace_back(name.substr(kInfoPrefix.size()), std::move(read));
    }
  }

  for (const Section& s : sections) {
    if (s.type != kSectionSymtab) continue;
    Bytes symbols, strings;
    if (s.entsize != kSymbolSize || s.size % kSymbolSize != 0 || s.link >= shnum ||
        !elf.sub(s.offset, s.size, symbols) ||
        sections[s.link].type == kSectionNobits ||
        !elf.sub(sections[s.link].offset, sections[s.link].size, strings)) {
      return false;
    }
    for (std::size_t at = 0; at < symbols.size; at += kSymbolSize) {
      std::uint32_t name_offset = 0;
      unsigned char info = 0, other = 0;
      std::uint16_t code_section = 0;
      symbols.read(at + 0, name_offset);
      symbols.read(at + 4, info);
      symbols.read(at + 5, other);
      symbols.read(at + 6, code_section);
      if ((info & 0xf) != kSymbolFunc || (other & kSymbolCudaEntry) == 0) continue;
      std::string_view name;
      if (!strings.string(name_offset, name) || name.empty() || code_section >= shnum) return false;
      bool known = false;
      for (const ImageKernel& k : kernels) known = known || k.name == name;
      if (known) continue;
      ImageKernel kernel;
      kernel.name = std::string(name);
      for (const auto& [owner, size] : shared) {
        if (owner == name) kernel.static_shared = static_cast<std::size_t>(size);
      }
      kernel.registers = sections[code_section].info >> kRegisterShift;
      for (const auto& [owner, read] : infos) {
        if (owner != name) continue;
        kernel.launch_bound = read.launch_bound;
        kernel.required_block = read.required_block;
        kernel.param_sizes = read.param_sizes;
      }
      kernels.push_back(std::move(kernel));
    }
  }
  return true;
}

std::uint64_t threads_of(const std::array<unsigned, 3>& extents) {
  return std::uint64_t{extents[0]} * extents[1] * extents[2];
}

}  // namespace

unsigned max_threads_per_block(const ImageKernel& kernel) {
  std::uint64_t limit = kMaxThreadsPerBlock;
  if (kernel.launch_bound[0] != 0) limit = std::min(limit, threads_of(kernel.launch_bound));
  if (kernel.required_block[0] != 0) limit = std::min(limit, threads_of(kernel.required_block));
  if (kernel.registers > 0) {
    const unsigned per_warp =
        (kernel.registers * kWarpSize + kRegisterUnitPerWarp - 1) / kRegisterUnitPerWarp * kRegisterUnitPerWarp;
    limit = std::min<std::uint64_t>(limit, kRegistersPerBlock / per_warp * kWarpSize);
  }
  return static_cast<unsigned>(limit);
}

int32_t read_fatbin(const void* code, std::vector<ImageKernel>& kernels) {
  kernels.clear();
  const Bytes head{static_cast<const unsigned char*>(code), kFatbinHeaderSize};
  std::uint32_t magic = 0;
  std::uint16_t version = 0, header_size = 0;
  std::uint64_t payload_size = 0;
  head.read(0, magic);
  head.read(4, version);
  head.read(6, header_size);
  head.read(8, payload_size);
  if (magic != kFatbinMagic || version != 1 || header_size != kFatbinHeaderSize ||
      payload_size > SIZE_MAX - kFatbinHeaderSize) {
    return cudaErrorInvalidKernelImage;
  }
  const Bytes fatbin{static_cast<const unsigned char*>(code),
                     kFatbinHeaderSize + static_cast<std::size_t>(payload_size)};

  bool found = false;
  for (std::size_t at = kFatbinHeaderSize; at < fatbin.size;) {
    std::uint16_t kind = 0;
    std::uint32_t entry_header = 0, arch = 0;
    std::uint64_t entry_payload = 0;
    if (!fatbin.has(at, kEntryPrefix)) return cudaErrorInvalidKernelImage;
    fatbin.read(at + 0, kind);
    fatbin.read(at + 4, entry_header);
    fatbin.read(at + 8, entry_payload);
    if (entry_header < kEntryArchOffset + 4 || !fatbin.has(at, entry_header) ||
        !fatbin.has(at + entry_header, entry_payload)) {
      return cudaErrorInvalidKernelImage;
    }
    fatbin.read(at + kEntryArchOffset, arch);
    if (!found && kind == kEntryKindElf && arch == kArch) {
      Bytes elf;
      fatbin.sub(at + entry_header, entry_payload, elf);
      if (!read_elf(elf, kernels)) {
        kernels.clear();
        return cudaErrorInvalidKernelImage;
      }
      found = true;
    }
    at += entry_header + static_cast<std::size_t>(entry_payload);
  }
  return found ? cudaSuccess : cudaErrorNoKernelImageForDevice;
}

}  // namespace cuda_dialect::host
