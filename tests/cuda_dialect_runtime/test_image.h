// The test kernels' GPU images, read from the files the build made, ptxas's report of what it
// built, and a small reader of their layout for tests that corrupt chosen fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cdr_test {

inline std::vector<unsigned char> read_image(const std::string& path = CDR_TEST_FATBIN) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// What ptxas reported of one kernel it compiled.
struct PtxasKernel {
  int registers = -1;
  int constant_bank0 = -1;  // bytes of cmem[0]: the driver's area, then the parameters
};

// ptxas's report of an image (<image>.ptxas.txt beside it), by kernel.
inline std::map<std::string, PtxasKernel> read_ptxas_report(const std::string& image_path) {
  std::ifstream in(image_path + ".ptxas.txt");
  if (!in) throw std::runtime_error("cannot read the ptxas report of " + image_path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string report = text.str();
  static const std::regex entry(R"(Compiling entry function '([^']+)')");
  static const std::regex usage(R"(Used (\d+) registers, used \d+ barriers(?:, \d+ bytes smem)?, (\d+) bytes cmem\[0\])");
  std::map<std::string, PtxasKernel> kernels;
  std::string current;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) {
      current = m[1];
    } else if (!current.empty() && std::regex_search(line, m, usage)) {
      kernels[current] = PtxasKernel{std::stoi(m[1]), std::stoi(m[2])};
      current.clear();
    }
  }
  return kernels;
}

template <class T>
T get(const std::vector<unsigned char>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <class T>
void put(std::vector<unsigned char>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Offsets of the fat binary's first entry, its ELF image and one of the image's section headers.
constexpr std::size_t kEntry = 16;
inline std::size_t elf_start(const std::vector<unsigned char>& b) {
  return kEntry + get<std::uint32_t>(b, kEntry + 4);
}
inline std::size_t section_header(const std::vector<unsigned char>& b, const std::string& name) {
  const std::size_t elf = elf_start(b);
  const auto shoff = get<std::uint64_t>(b, elf + 40);
  const auto shnum = get<std::uint16_t>(b, elf + 60);
  const auto shstrndx = get<std::uint16_t>(b, elf + 62);
  const std::size_t names = elf + get<std::uint64_t>(b, elf + shoff + shstrndx * 64 + 24);
  for (std::size_t i = 0; i < shnum; ++i) {
    const std::size_t at = elf + shoff + i * 64;
    if (name == reinterpret_cast<const char*>(b.data() + names + get<std::uint32_t>(b, at))) return at;
  }
  throw std::runtime_error("no section " + name);
}

// The offset of the first attribute `id` of a kernel's .nv.info.<kernel> section (each attribute a
// format byte, an id byte and a 16-bit word, sized ones (format 4) followed by that many bytes).
inline std::size_t kernel_attribute(const std::vector<unsigned char>& b, const std::string& kernel,
                                    std::uint8_t id) {
  const std::size_t header = section_header(b, ".nv.info." + kernel);
  const std::size_t start = elf_start(b) + get<std::uint64_t>(b, header + 24);
  const std::size_t end = start + get<std::uint64_t>(b, header + 32);
  for (std::size_t at = start; at + 4 <= end;) {
    if (b[at + 1] == id) return at;
    at += 4 + (b[at] == 4 ? get<std::uint16_t>(b, at + 2) : 0);
  }
  throw std::runtime_error("no attribute " + std::to_string(id) + " for " + kernel);
}

}  // namespace cdr_test
