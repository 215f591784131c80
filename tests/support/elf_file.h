// Reads the dynamic-linking facts of a 64-bit ELF shared object straight from the file: the
// dynamic section's entries and the dynamic symbol table with its version indices.
#ifndef VELBOXFILTER_TESTS_ELF_FILE_H
#define VELBOXFILTER_TESTS_ELF_FILE_H

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace vbf_test {

struct DynamicSymbol {
  std::string name;
  unsigned char binding;     // STB_*
  unsigned char type;        // STT_*
  unsigned char visibility;  // STV_*
  bool defined;              // not SHN_UNDEF
  std::uint64_t size;
  std::uint16_t version_index;  // from .gnu.version; 1 (global) when there is none
};

// Here `value` is the raw d_val; `text` stays empty for tags other than the four named below.
struct DynamicEntry {
  std::int64_t tag;
  std::uint64_t value;
  std::string text;  // the string for DT_NEEDED, DT_SONAME, DT_RPATH and DT_RUNPATH
};

// Everything is read and copied in the constructor, which throws if the file can't be parsed, so
// the accessors work on finished vectors and their references live as long as this object.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The size test comes first because the magic and class bytes may be read only once a whole
    // header is known to be present.
    if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 ||
        bytes_[EI_CLASS] != ELFCLASS64)
      throw std::runtime_error(path + " is not a 64-bit ELF file");
    const auto eh = at<Elf64_Ehdr>(0);
    header_type_ = eh.e_type;
    // Headers are spaced by the file's own e_shentsize, while at() copies sizeof(Elf64_Shdr) bytes
    // from each start.
    for (std::uint16_t i = 0; i < eh.e_shnum; ++i)
      sections_.push_back(at<Elf64_Shdr>(eh.e_shoff + std::uint64_t{i} * eh.e_shentsize));
    // Both readers look sections up in sections_, so it must be complete by now; it doesn't grow
    // afterwards, which keeps their pointers and references into it valid.
    read_dynamic();
    read_symbols();
  }

  std::uint16_t type() const { return header_type_; }
  const std::vector<DynamicEntry>& dynamic() const { return dynamic_; }
  const std::vector<DynamicSymbol>& symbols() const { return symbols_; }

  std::vector<std::string> texts(std::int64_t tag) const {
    std::vector<std::string> out;
    for (const auto& e : dynamic_)
      if (e.tag == tag) out.push_back(e.text);
    return out;
  }
  // DT_NULL is never stored, so asking for it gives false.
  bool has(std::int64_t tag) const {
    for (const auto& e : dynamic_)
      if (e.tag == tag) return true;
    return false;
  }

 private:
  // Copies the bytes out instead of casting a pointer, since a file offset need not be aligned for
  // S.
  template <typename S>
  S at(std::uint64_t offset) const {
    if (offset + sizeof(S) > bytes_.size()) throw std::runtime_error("truncated ELF file");
    S s;
    std::memcpy(&s, bytes_.data() + offset, sizeof(S));
    return s;
  }

  // The index counts bytes from the start of the string table: with sh_offset 1024 and index 5 the
  // string starts at byte 1029 and runs to the first NUL.
  std::string string_at(const Elf64_Shdr& strtab, std::uint64_t index) const {
    const std::uint64_t off = strtab.sh_offset + index;
    if (off >= bytes_.size()) throw std::runtime_error("string outside the file");
    return std::string(reinterpret_cast<const char*>(bytes_.data() + off));
  }

  // Gives the first match in header order, or null; callers decide whether absence is an error, as
  // it is for SHT_DYNAMIC but not for SHT_GNU_versym.
  const Elf64_Shdr* section_of_type(std::uint32_t type) const {
    for (const auto& s : sections_)
      if (s.sh_type == type) return &s;
    return nullptr;
  }

  void read_dynamic() {
    const Elf64_Shdr* dyn = section_of_type(SHT_DYNAMIC);
    if (dyn == nullptr) throw std::runtime_error("no dynamic section");
    // sh_link is the section index of the string table that belongs to this section; at() throws
    // if it is out of range.
    const Elf64_Shdr& strtab = sections_.at(dyn->sh_link);
    // A trailing partial entry is ignored: with 16-byte entries and sh_size 40, only offsets 0 and
    // 16 are read.
    for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dyn->sh_size; off += sizeof(Elf64_Dyn)) {
      const auto d = at<Elf64_Dyn>(dyn->sh_offset + off);
      if (d.d_tag == DT_NULL) break;
      DynamicEntry e{d.d_tag, d.d_un.d_val, {}};
      if (d.d_tag == DT_NEEDED || d.d_tag == DT_SONAME || d.d_tag == DT_RPATH ||
          d.d_tag == DT_RUNPATH)
        e.text = string_at(strtab, d.d_un.d_val);
      dynamic_.push_back(e);
    }
  }

  void read_symbols() {
    const Elf64_Shdr* dynsym = section_of_type(SHT_DYNSYM);
    if (dynsym == nullptr) throw std::runtime_error("no dynamic symbol table");
    const Elf64_Shdr& strtab = sections_.at(dynsym->sh_link);
    const Elf64_Shdr* versym = section_of_type(SHT_GNU_versym);
    // Since entry 0 is skipped below, symbols_[i] holds table entry i + 1.
    const std::uint64_t count = dynsym->sh_size / sizeof(Elf64_Sym);
    for (std::uint64_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
      const auto s = at<Elf64_Sym>(dynsym->sh_offset + i * sizeof(Elf64_Sym));
      DynamicSymbol d;
      d.name = string_at(strtab, s.st_name);
      d.binding = ELF64_ST_BIND(s.st_info);
      d.type = ELF64_ST_TYPE(s.st_info);
      d.visibility = ELF64_ST_VISIBILITY(s.st_other);
      d.defined = s.st_shndx != SHN_UNDEF;
      d.size = s.st_size;
      // The version table runs parallel to the symbol table, one 2-byte value per symbol, so
      // symbol 3 has its value at byte 6. The value is kept unmasked, including the hidden bit
      // 0x8000.
      d.version_index = versym ? at<Elf64_Versym>(versym->sh_offset + i * sizeof(Elf64_Versym))
                               : std::uint16_t{VER_NDX_GLOBAL};
      symbols_.push_back(d);
    }
  }

  std::vector<unsigned char> bytes_;
  std::uint16_t header_type_ = 0;
  std::vector<Elf64_Shdr> sections_;
  std::vector<DynamicEntry> dynamic_;
  std::vector<DynamicSymbol> symbols_;
};

}  // namespace vbf_test

#endif
