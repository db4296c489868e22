#include "module_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <stdexcept>

namespace tarnvik_test {
namespace {

template <class T>
T read_at(const std::vector<unsigned char>& bytes, std::uint64_t at) {
  if (at > bytes.size() || sizeof(T) > bytes.size() - at) throw std::runtime_error("read past the end");
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::string demangle(const std::string& symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return symbol;  // a C name
  std::string name(text);
  std::free(text);
  return name;
}

// The [offset, offset + size) of the section named `wanted` in a 64-bit little-endian ELF file.
std::pair<std::uint64_t, std::uint64_t> find_section(const std::vector<unsigned char>& elf,
                                                     const std::string& wanted) {
  static constexpr unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1};
  if (elf.size() < 64 || std::memcmp(elf.data(), ident, sizeof ident) != 0) {
    throw std::runtime_error("not a 64-bit little-endian ELF file");
  }
  const auto table = read_at<std::uint64_t>(elf, 40);
  const auto count = read_at<std::uint16_t>(elf, 60);
  const auto names_index = read_at<std::uint16_t>(elf, 62);
  const auto names = read_at<std::uint64_t>(elf, table + 64 * std::uint64_t{names_index} + 24);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t header = table + 64 * i;
    const std::uint64_t name = names + read_at<std::uint32_t>(elf, header);
    if (name >= elf.size()) throw std::runtime_error("section name past the end");
    const char* text = reinterpret_cast<const char*>(elf.data() + name);
    if (strnlen(text, elf.size() - name) == wanted.size() && wanted == text) {
      const auto offset = read_at<std::uint64_t>(elf, header + 24);
      const auto size = read_at<std::uint64_t>(elf, header + 32);
      if (offset > elf.size() || size > elf.size() - offset) throw std::runtime_error(wanted + " past the end");
      return {offset, size};
    }
  }
  throw std::runtime_error("no section " + wanted);
}

}  // namespace

std::vector<ModuleKernel> read_module_kernels(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  const std::vector<unsigned char> file(std::istreambuf_iterator<char>(in), {});
  const auto [start, size] = find_section(file, ".nv_fatbin");
  // One fat binary per translation unit with device code, each starting on an 8-byte boundary.
  std::vector<ModuleKernel> kernels;
  for (std::uint64_t at = 0; at + 16 <= size;) {
    const auto payload = read_at<std::uint64_t>(file, start + at + 8);
    if (payload > size - at - 16) throw std::runtime_error(path + ": fat binary past its section");
    std::vector<cuda_dialect::host::ImageKernel> image;
    if (const int32_t status = cuda_dialect::host::read_fatbin(file.data() + start + at, image)) {
      throw std::runtime_error(path + ": fat binary at " + std::to_string(at) + " refused with status " +
                               std::to_string(status));
    }
    for (auto& kernel : image) {
      ModuleKernel k{demangle(kernel.name), std::move(kernel), 0};
      k.max_threads = cuda_dialect::host::max_threads_per_block(k.image);
      kernels.push_back(std::move(k));
    }
    at = (at + 16 + payload + 7) / 8 * 8;
  }
  if (kernels.empty()) throw std::runtime_error(path + ": no sm_87 kernel");
  return kernels;
}

std::string literal(const std::string& name) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(name, special, R"(\$&)");
}

void expect_plans_admitted(const std::vector<ModuleKernel>& kernels, const std::vector<PlannedKernel>& planned) {
  std::vector<bool> claimed(kernels.size(), false);
  for (const PlannedKernel& p : planned) {
    const std::regex pattern(p.pattern);
    int found = 0;
    for (std::size_t i = 0; i < kernels.size(); ++i) {
      const ModuleKernel& k = kernels[i];
      if (!std::regex_search(k.name, pattern)) continue;
      ++found;
      claimed[i] = true;
      const auto& bound = k.image.launch_bound;
      std::cout << k.name << ": launch bound " << bound[0] * bound[1] * bound[2] << ", " << k.image.registers
                << " registers, limit " << k.max_threads << ", largest planned block " << p.largest_block
                << "\n";
      EXPECT_LE(p.largest_block, k.max_threads)
          << k.name << " (launch bound " << bound[0] << "x" << bound[1] << "x" << bound[2] << ", "
          << k.image.registers << " registers) admits " << k.max_threads
          << " threads per block; its plan launches " << p.largest_block;
    }
    EXPECT_GT(found, 0) << "no kernel of the GPU code matches " << p.pattern;
  }
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    EXPECT_TRUE(claimed[i]) << kernels[i].name << " is in the GPU code but no plan launches it";
  }
}

}  // namespace tarnvik_test
