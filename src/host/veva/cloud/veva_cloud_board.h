// veva::BoardCloud: what the two cloud instance boards (BoardAws,
// BoardAlibaba) share over the AXI board, written once: their synthetic
// identity ("<prefix>-SN", "-PN", "-PR" followed by the instance; the serial
// number cannot be set), the fixed card-memory size, the refusal of every
// flash operation, their two image tables (private and public, one row per
// image kind, switched by ConfigEnablePublicBitstream, which rewrites the
// image query keys) and the banner a load by image number prints.
//
// A board hands its fixed values to the constructor in a CloudBoardTraits
// record; the tables and texts it names must outlive the board (they are
// the families' static tables). The failure sites are the board's own, so
// its messages name its unit.
//
// Thread-safety: as the AXI board; the table switch is made by the thread
// that configures the board.
#pragma once

#include <cstdint>
#include <string>

#include "veva/axi/veva_osprelaxi_board.h"
#include "veva/public/veva_error.h"

namespace veva {

class BoardCloud : public BoardOsprelAxi {
 public:
  static constexpr int kImages = 7;

  // One row of an image table: display name and cloud image id (empty for
  // an image kind without a cloud image).
  struct Image {
    const char* name;
    const char* id;
  };

  // The failure sites of the shared answers.
  struct Sites {
    Site setSerial;
    Site memSizeFeature;
    Site moduleSizeFeature;
    Site flashParam;
    Site flashProgram;
    Site flashValidate;
    Site flashClose;
  };

  struct CloudBoardTraits {
    const char* identityPrefix;  // "AWS", "ALIBABA"
    const Image* privateImages;  // kImages rows each
    const Image* publicImages;
    uint64_t cardMemoryBytes;
    uint64_t moduleSize;
    Sites sites;
  };

  // ---- Identity and card memory ---------------------------------------------
  int GetSerialNumber(std::string& serial) override;
  int SetSerialNumber(const std::string& serial) override;
  int GetProductNumber(std::string& text) override;
  int GetProductRev(std::string& text) override;
  [[nodiscard]] uint64_t EmbeddedMemoryGetSize() override;
  [[nodiscard]] uint64_t EmbeddedMemoryGetModuleSize() override;

  // ---- Images and flash -------------------------------------------------------
  // Selects the public or the private table and rewrites the image keys.
  void ConfigEnablePublicBitstream(bool usePublic) override;
  [[nodiscard]] bool UsesPublicImages() const { return m_usePublicImages; }
  int FlashParamConfig(int, int, bool, const std::string&) override {
    veva_fail(m_traits.sites.flashParam, "Operation not supported");
  }
  int FlashProgram(const std::string&) override { veva_fail(m_traits.sites.flashProgram, "Operation not supported"); }
  int FlashValidate(const std::string&) override { veva_fail(m_traits.sites.flashValidate, "Operation not supported"); }
  int FlashClose() override { veva_fail(m_traits.sites.flashClose, "Operation not supported"); }
  [[nodiscard]] bool ConfigBackupImageLoaded() override { return false; }

 protected:
  BoardCloud(uint32_t boardId, uint32_t features, int flags, const CloudBoardTraits& traits);

  // The selected table.
  [[nodiscard]] const Image* Table() const {
    return m_usePublicImages ? m_traits.publicImages : m_traits.privateImages;
  }
  // The cloud image id of image kind `n` of the selected table (name: its
  // display name); empty outside 0 to 6, name then untouched.
  [[nodiscard]] std::string ImageId(int n, std::string* name) const;
  // The image query keys ("dna-bitstream" ... "dkpz-bitstream") from the
  // selected table.
  void WriteImageKeys();
  // The banner of a load by image number on standard output: the image's
  // display name, the board (when not the first) and the image id, between
  // two rules, "- do not interrupt".
  void PrintImageLoadBanner(const std::string& name, const std::string& imageId) const;

 private:
  CloudBoardTraits m_traits;
  bool m_usePublicImages = false;
};

}  // namespace veva
