/*
 * Maps the FASTQ compression settings to an output file-name suffix, giving none when compression
 * is off or the format name is not one it knows.
 */
#include "vardex_api/file_io/bcl/run_records/compression_suffix.h"

#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"

std::string compose_compression_suffix(const BCLConversionSettings& settings) {
  if (!settings.compressFastq) return "";
  const std::string& format = settings.fastqCompressionFormat;
  if (format == "gzip") return ".gz";
  if (format == "vardex" || format == "vardex-interleaved") return ".ozx";
  return "";
}
