/*
 * Implements the answers the cloud boards share: identity texts built from the traits' prefix and
 * the board instance, card-memory sizes taken from the traits behind an embedded-memory feature
 * check, and the switch between the private and public image tables. ConfigEnablePublicBitstream
 * sets the flag that Table() reads and then rewrites the query keys from that table, so the keys
 * follow the table selected last. Unsupported operations fail at the site the traits name.
 */
#include "veva/cloud/veva_cloud_board.h"

#include <iostream>

#include "infra/util/vardex_exception.h"

namespace veva {

namespace {

constexpr int kBannerWidth = 66;

}  // namespace

BoardCloud::BoardCloud(uint32_t boardId, uint32_t features, int flags, const CloudBoardTraits& traits)
    : BoardOsprelAxi(boardId, features, flags), m_traits(traits) {}

int BoardCloud::GetSerialNumber(std::string& serial) {
  // Built from the prefix, "-SN" and the instance: with prefix "AWS" and instance 1, the parts are
  // "AWS", "-SN" and 1. The result is 1 whatever the instance.
  serial = gen_string_(m_traits.identityPrefix, "-SN", GetInstance());
  return 1;
}

int BoardCloud::SetSerialNumber(const std::string&) {
  // The site comes from the board's traits, so the message names that board's unit.
  veva_fail(m_traits.sites.setSerial, "Set board S/N not supported");
}

int BoardCloud::GetProductNumber(std::string& text) {
  text = gen_string_(m_traits.identityPrefix, "-PN", GetInstance());
  return 1;
}

int BoardCloud::GetProductRev(std::string& text) {
  text = gen_string_(m_traits.identityPrefix, "-PR", GetInstance());
  return 1;
}

uint64_t BoardCloud::EmbeddedMemoryGetSize() {
  // The fixed size is returned only after the check for the embedded-memory feature.
  RequireBoardFeature(m_traits.sites.memSizeFeature, kFeatureEmbeddedMemory);
  return m_traits.cardMemoryBytes;
}

uint64_t BoardCloud::EmbeddedMemoryGetModuleSize() {
  RequireBoardFeature(m_traits.sites.moduleSizeFeature, kFeatureEmbeddedMemory);
  return m_traits.moduleSize;
}

void BoardCloud::ConfigEnablePublicBitstream(bool usePublic) {
  m_usePublicImages = usePublic;
  WriteImageKeys();
}

std::string BoardCloud::ImageId(int n, std::string* name) const {
  // Outside 0 to 6 the result is empty and `name` is left as it was.
  if (n < 0 || n >= kImages) return "";
  if (name != nullptr) *name = Table()[n].name;
  return Table()[n].id;
}

void BoardCloud::WriteImageKeys() {
  static const char* const kKeys[] = {nullptr,         "dna-bitstream",  "rna-bitstream", "vc-bitstream",
                                      "yib-bitstream", "diag-bitstream", "dkpz-bitstream"};
  // Row 0 has no key, so the loop starts at 1. Starting at 0 would index the map with a null key.
  for (int row = 1; row < kImages; ++row) m_queryMap[kKeys[row]] = Table()[row].id;
}

void BoardCloud::PrintImageLoadBanner(const std::string& name, const std::string& imageId) const {
  const std::string rule(kBannerWidth, '=');
  std::cout << "\n"
            << rule << "\n"
            << "Downloading " << name << " HW bitstream ("
            << (GetInstance() != 0 ? gen_string_("board ", GetInstance(), ", ") : std::string()) << imageId
            << ") - do not interrupt\n"
            << rule << "\n";
  // Flushed so the banner is printed before the caller goes on to the load.
  std::cout.flush();
}

}  // namespace veva
