// The FASTQ file-name suffix by compression switch and format.
#include <gtest/gtest.h>

#include <string>

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"
#include "vardex_api/file_io/bcl/run_records/compression_suffix.h"

namespace {

TEST(CompressionSuffix, ByFormatAndSwitch) {
  struct Case {
    bool compress;
    std::string format;
    std::string suffix;
  };
  const Case cases[] = {
      {true, "gzip", ".gz"},          {true, "vardex", ".ozx"}, {true, "vardex-interleaved", ".ozx"},
      {true, "bzip2", ""},            {true, "", ""},           {false, "gzip", ""},
      {false, "vardex", ""},
  };
  for (const Case& c : cases) {
    BCLConversionSettings s;
    s.compressFastq = c.compress;
    s.fastqCompressionFormat = c.format;
    EXPECT_EQ(compose_compression_suffix(s), c.suffix) << c.compress << " " << c.format;
  }
}

}  // namespace
