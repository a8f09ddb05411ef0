/*
 * Builds a heap record whose fields keep their declared defaults.
 */
#include "vardex_api/file_io/bcl/run_records/bcl_conversion_settings.h"

std::unique_ptr<BCLConversionSettings> bcl_conversion_settings_with_defaults() {
  return std::make_unique<BCLConversionSettings>();
}
