// The dynamic-linking facts of the built file: what it exports, what it needs, how it finds the
// TBB runtime, and that it carries no soname.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/elf_file.h"
#include "support/library.h"

namespace vbf_test {
namespace {

const ElfFile& library_file() {
  static const ElfFile file(library_path());
  return file;
}

const std::set<std::string> kEntryPoints = {
    "boxfilter_uint8",  "boxfilter_int8",  "boxfilter_uint16", "boxfilter_int16",
    "boxfilter_uint32", "boxfilter_int32", "boxfilter_real32", "boxfilter_real64"};
const std::set<std::string> kVariables = {
    "libvelboxfilter_relative_path", "libvelboxfilter_build_date", "libvelboxfilter_version"};
// Symbols that the linker and the start-up files may define in any shared object.
const std::set<std::string> kLinkerSymbols = {"_init", "_fini", "_edata", "_end", "__bss_start"};

TEST(ElfSurface, DefinesExactlyTheElevenPublicSymbols) {
  const ElfFile& elf = library_file();
  ASSERT_EQ(elf.type(), ET_DYN);
  std::set<std::string> defined;
  for (const DynamicSymbol& s : elf.symbols()) {
    if (!s.defined || kLinkerSymbols.count(s.name)) continue;
    defined.insert(s.name);
    const bool entry = kEntryPoints.count(s.name) != 0;
    const bool variable = kVariables.count(s.name) != 0;
    EXPECT_TRUE(entry || variable) << "unexpected export " << s.name;
    EXPECT_EQ(s.binding, STB_GLOBAL) << s.name;
    EXPECT_EQ(s.visibility, STV_DEFAULT) << s.name;
    EXPECT_LE(s.version_index, VER_NDX_GLOBAL) << s.name << " carries a symbol version";
    if (entry) {
      EXPECT_EQ(s.type, STT_FUNC) << s.name;
    }
    if (variable) {
      EXPECT_EQ(s.type, STT_OBJECT) << s.name;
      EXPECT_EQ(s.size, sizeof(void*)) << s.name << " is not a pointer-sized object";
    }
  }
  std::set<std::string> expected = kEntryPoints;
  expected.insert(kVariables.begin(), kVariables.end());
  EXPECT_EQ(defined, expected);
  EXPECT_FALSE(elf.has(DT_VERDEF)) << "the library defines symbol versions";
}

TEST(ElfSurface, HasNoSoname) { EXPECT_TRUE(library_file().texts(DT_SONAME).empty()); }

TEST(ElfSurface, SearchPathIsARpathToItsOwnAndTheRuntimeDirectory) {
  const ElfFile& elf = library_file();
  // Written out here on purpose: installed trees rely on this value, whatever the build's
  // layout says.
  EXPECT_EQ(elf.texts(DT_RPATH), std::vector<std::string>{"$ORIGIN:$ORIGIN/../../sys/os/pelkor"});
  EXPECT_TRUE(elf.texts(DT_RUNPATH).empty()) << "a RUNPATH would be searched after LD_LIBRARY_PATH";
}

TEST(ElfSurface, NeedsTheTbbRuntimeFirstAndOnlyPlatformLibrariesBesides) {
  std::vector<std::string> needed = library_file().texts(DT_NEEDED);
#ifdef VELBOXFILTER_TEST_SANITIZED
  // A sanitized build also needs the sanitizer runtimes, which the compiler links first.
  needed.erase(std::remove_if(needed.begin(), needed.end(),
                              [](const std::string& n) {
                                return n.rfind("libasan.so", 0) == 0 ||
                                       n.rfind("libubsan.so", 0) == 0;
                              }),
               needed.end());
#endif
  ASSERT_FALSE(needed.empty());
  EXPECT_EQ(needed.front(), "libtbb.so.12");
  const std::set<std::string> platform = {"libstdc++.so.6", "libgcc_s.so.1", "libc.so.6",
                                          "libm.so.6", "libpthread.so.0"};
  for (std::size_t i = 1; i < needed.size(); ++i)
    EXPECT_TRUE(platform.count(needed[i])) << "unexpected dependency " << needed[i];
  EXPECT_EQ(std::count(needed.begin(), needed.end(), "libtbb.so.12"), 1);
}

}  // namespace
}  // namespace vbf_test
