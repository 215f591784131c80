// The identification strings as a host reads them. That nothing else can be looked up is
// checked from the ELF file itself (elf_surface_test.cpp).
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "support/library.h"

namespace vbf_test {
namespace {

std::string read_string_variable(const char* name) {
  auto* variable = static_cast<const char* const*>(Library::instance().require(name));
  EXPECT_NE(*variable, nullptr) << name;
  return *variable ? std::string(*variable) : std::string();
}

TEST(Identification, RelativePathNamesTheLibraryFile) {
  const std::string path = read_string_variable("libvelboxfilter_relative_path");
  // Written out here on purpose: hosts rely on this value, whatever the build's layout says.
  EXPECT_EQ(path, "bin/pelkor/libvelboxfilter.so");
  const std::string loaded = library_path();
  const std::string file = loaded.substr(loaded.rfind('/') + 1);
  EXPECT_EQ(path.substr(path.size() - file.size()), file);
}

TEST(Identification, BuildDateHasTheCompilerDateForm) {
  const std::string date = read_string_variable("libvelboxfilter_build_date");
  ASSERT_EQ(date.size(), 11u) << date;
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string month = date.substr(0, 3);
  EXPECT_TRUE(months.find(month) != std::string::npos && months.find(month) % 3 == 0) << date;
  EXPECT_EQ(date[3], ' ');
  // Day: two characters, a space before a single digit, no leading zero.
  EXPECT_TRUE(date[4] == ' ' || (date[4] >= '1' && date[4] <= '3')) << date;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[5]))) << date;
  const int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
  EXPECT_GE(day, 1);
  EXPECT_LE(day, 31);
  EXPECT_EQ(date[6], ' ');
  for (int i = 7; i < 11; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[i])));
}

TEST(Identification, VersionIsTheProjectVersion) {
  const std::string version = read_string_variable("libvelboxfilter_version");
  EXPECT_EQ(version, VELBOXFILTER_EXPECTED_VERSION);
  int fields = 1;
  for (char c : version) {
    if (c == '.')
      ++fields;
    else
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << version;
  }
  EXPECT_EQ(fields, 4) << version;
}

}  // namespace
}  // namespace vbf_test
