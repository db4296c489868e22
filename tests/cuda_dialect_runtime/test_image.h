// The test kernels' GPU image, read from the file the build made, and a small reader of its layout
// for tests that corrupt chosen fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace cdr_test {

inline std::vector<unsigned char> read_image() {
  std::ifstream in(CDR_TEST_FATBIN, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " CDR_TEST_FATBIN);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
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

}  // namespace cdr_test
