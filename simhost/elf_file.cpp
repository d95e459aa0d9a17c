#include "elf_file.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace simhost {

namespace {

struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  static constexpr unsigned char kClass = ELFCLASS32;
  static constexpr std::uint16_t kMachine = EM_386;
};
struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  static constexpr unsigned char kClass = ELFCLASS64;
  static constexpr std::uint16_t kMachine = EM_X86_64;
};

class File {
 public:
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  // Size in bytes, or -1.
  std::int64_t size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  }
  bool readAt(std::uint64_t offset, void* out, std::size_t bytes) const {
    auto* p = static_cast<unsigned char*>(out);
    while (bytes > 0) {
      const ssize_t n = ::pread(fd_, p, bytes, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<std::uint64_t>(n);
      bytes -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// True when [offset, offset + bytes) lies within a file of `size` bytes, without overflow.
bool within(std::uint64_t offset, std::uint64_t bytes, std::uint64_t size) {
  return offset <= size && bytes <= size - offset;
}

std::string byteRange(std::uint64_t offset, std::uint64_t bytes) {
  return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + bytes);
}

template <class E>
std::string defectOf(const File& f, std::uint64_t size, int bits) {
  typename E::Ehdr eh;
  if (size < sizeof eh || !f.readAt(0, &eh, sizeof eh)) {
    return "truncated: " + std::to_string(size) + " bytes hold no complete ELF header";
  }
  if (eh.e_ident[EI_DATA] != ELFDATA2LSB) return "not a little-endian ELF file";
  if (eh.e_type != ET_DYN) return "not a shared object (ELF type " + std::to_string(eh.e_type) + ")";
  if (eh.e_machine != E::kMachine) {
    return "built for another processor (ELF machine " + std::to_string(eh.e_machine) + ") than this " +
           std::to_string(bits) + "-bit host";
  }
  if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(typename E::Phdr)) return "damaged: no usable program headers";
  const std::uint64_t phBytes = std::uint64_t(eh.e_phnum) * sizeof(typename E::Phdr);
  if (!within(eh.e_phoff, phBytes, size)) {
    return "truncated: the program headers take " + byteRange(eh.e_phoff, phBytes) + " of a " +
           std::to_string(size) + "-byte file";
  }
  if (eh.e_shoff != 0 && !within(eh.e_shoff, std::uint64_t(eh.e_shnum) * eh.e_shentsize, size)) {
    return "truncated: the section headers take " + byteRange(eh.e_shoff, std::uint64_t(eh.e_shnum) * eh.e_shentsize) +
           " of a " + std::to_string(size) + "-byte file";
  }
  std::vector<typename E::Phdr> ph(eh.e_phnum);
  if (!f.readAt(eh.e_phoff, ph.data(), phBytes)) return "unreadable program headers";
  bool loads = false;
  for (std::size_t i = 0; i < ph.size(); ++i) {
    const auto& p = ph[i];
    if (p.p_type == PT_NULL) continue;
    if (!within(p.p_offset, p.p_filesz, size)) {
      return "truncated: segment " + std::to_string(i) + " takes " + byteRange(p.p_offset, p.p_filesz) +
             " of a " + std::to_string(size) + "-byte file";
    }
    if (p.p_type == PT_LOAD) {
      loads = true;
      if (p.p_filesz > p.p_memsz) return "damaged: segment " + std::to_string(i) + " holds more than it maps";
    }
  }
  if (!loads) return "damaged: no loadable segment";
  return {};
}

}  // namespace

std::string elfDefect(const std::filesystem::path& file, int bits) {
  const File f(file);
  if (!f.isOpen()) return std::string("cannot open it: ") + std::strerror(errno);
  const std::int64_t size = f.size();
  if (size < 0) return std::string("cannot read its size: ") + std::strerror(errno);
  unsigned char ident[EI_NIDENT] = {};
  if (size < EI_NIDENT || !f.readAt(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return size == 0 ? "an empty file" : "not an ELF file";
  }
  const unsigned char want = bits == 32 ? Elf32::kClass : Elf64::kClass;
  if (ident[EI_CLASS] != want) {
    const char* other = ident[EI_CLASS] == ELFCLASS32 ? "a 32-bit" : ident[EI_CLASS] == ELFCLASS64 ? "a 64-bit" : "an unknown-class";
    return std::string(other) + " ELF file, and this host loads " + std::to_string(bits) + "-bit plug-ins";
  }
  const auto bytes = static_cast<std::uint64_t>(size);
  return bits == 32 ? defectOf<Elf32>(f, bytes, bits) : defectOf<Elf64>(f, bytes, bits);
}

}  // namespace simhost
