/*
 * Register models for the blocks of a simulated card shell: a configuration port with a FIFO, a
 * timer, an IIC controller with a multiplexer and EEPROM, and a card-management controller. Each
 * is a SimRegion that answers Read and Write at offsets within its region, and no two share state.
 * The SimXilinxShell constructor sets the card layout and mounts each model, so the card sends
 * accesses to them. There is no clock: time passes by counting reads of the timer counter, the
 * controller identifier and EEPROM addressings.
 */
#include "veva/sim_board/sim_xilinx.h"

#include <algorithm>

namespace veva {

// ---------------------------------------------------------------- HWICAP

uint32_t SimHwIcap::Read(uint32_t offset) {
  switch (offset) {
    case kStatus: return m_status;
    // Free slots are 63 minus the unsent words, floored at 0, so 10 pending words read 53. Under
    // the drain fault this stays at 10 and FIFO writes are dropped.
    case kVacancy: return m_failDrain ? 10 : 63 - static_cast<uint32_t>(std::min<size_t>(m_pending, 63));
    case kControl: return m_control;
    default: return 0;
  }
}

void SimHwIcap::Write(uint32_t offset, uint32_t value) {
  if (offset == kFifo) {
    if (m_failDrain) return;
    m_words.push_back(value);
    ++m_pending;
  } else if (offset == kControl) {
    // 0xC clears status and pending words. A following write of 0 completes the reset and sets
    // status 5, or 0 under the reset fault. A write of 1 records the pending count as a burst.
    if (value == 0xC) {
      m_status = 0;
      m_pending = 0;
    } else if (value == 0 && m_control == 0xC) {
      m_status = m_failReset ? 0 : 5;
    } else if (value == 1) {
      ++m_starts;
      m_bursts.push_back(m_pending);
      m_pending = 0;
      m_status = m_failDone ? 4 : 5;
    }
    // The last control value is kept so that a write of 0 can tell whether it follows 0xC.
    m_control = value;
  }
}

// Status, control and the pending count are kept.
void SimHwIcap::Clear() {
  m_words.clear();
  m_bursts.clear();
  m_starts = 0;
}

// ----------------------------------------------------------------- timer

uint32_t SimAxiTimer::Read(uint32_t offset) {
  switch (offset) {
    case 0: return m_control | (m_flag ? 0x100u : 0u);
    case 4: return m_load;
    case 8:
      // Each counter read while running steps down by 1000 and reloads at or below 1000. Loaded
      // with 2500, reads give 1500, 500, 2500.
      if (m_running) m_counter = m_counter > 1000 ? m_counter - 1000 : m_load;
      return m_counter;
    default: return 0;
  }
}

void SimAxiTimer::Write(uint32_t offset, uint32_t value) {
  if (offset == 4) {
    m_load = value;
    return;
  }
  if (offset != 0) return;
  // Bit 0x100 is written as one to clear. A start sets the flag at once, so a poll for it succeeds
  // without waiting. The flag bit is never stored in control.
  if ((value & 0x100) != 0) m_flag = false;
  if ((value & 0x20) != 0) m_counter = m_load;
  if ((value & 0x80) != 0) {
    m_running = !m_failStart;
    m_flag = m_flag || m_running;
  }
  m_control = value & ~0x100u;
}

// ---------------------------------------------------------------- AXI IIC

unsigned SimXiic::Index(unsigned offset) {
  // Offset 0x1A5 gives device 0x57 and bank 3, so the array index is 0x3A5. Each 256-byte bank
  // belongs to one device address.
  const unsigned device = (0x54u | ((offset >> 7) & 0x0Eu) | 1u) & 0xFFu;
  return (device & 3u) << 8 | (offset & 0xFFu);
}

void SimXiic::LoadEeprom(unsigned at, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) m_eeprom[Index(static_cast<unsigned>(at + i))] = static_cast<uint8_t>(bytes[i]);
}

std::string SimXiic::Eeprom(unsigned at, unsigned length) const {
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += static_cast<char>(m_eeprom[Index(at + i)]);
  return out;
}

uint32_t SimXiic::Read(uint32_t offset) {
  const bool busBusy = m_busy || m_holdBusy;
  const bool rxData = m_read && m_acked;
  switch (offset) {
    case 0x020:
      return (m_txError ? 0x02u : 0u) | 0x04u | (rxData ? 0x08u : 0u) | (busBusy ? 0u : 0x10u);
    case 0x100: return m_cr;
    case 0x104: {
      const uint32_t status = (busBusy ? 0x04u : 0u) | 0x80u | (rxData ? 0u : 0x40u);
      if (m_stopOnStatusRead) {
        m_stopOnStatusRead = false;
        Stop();
      }
      return status;
    }
    case 0x10C: {
      const unsigned bank = m_device & 3u;
      // Reads from the bank's pointer, which wraps at 256. A dynamic count of zero means no
      // automatic stop.
      const uint8_t byte = m_eeprom[bank << 8 | m_pointer[bank]];
      m_pointer[bank] = static_cast<uint8_t>(m_pointer[bank] + 1);
      if (m_dynLeft > 0 && --m_dynLeft == 0) Stop();
      return byte;
    }
    default: {
      auto it = m_regs.find(offset);
      return it == m_regs.end() ? 0 : it->second;
    }
  }
}

void SimXiic::Write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case 0x040:
      if (value == 0x0A) {
        ++m_resets;
        m_cr = 0;
        // A soft reset drops any transaction, but EEPROM contents, the mux channel and the
        // pointers survive.
        m_busy = m_txError = m_read = m_acked = m_haveAddress = m_stopAfterNext = m_stopOnStatusRead = false;
      }
      return;
    case 0x020:
      if ((value & 0x02) != 0) m_txError = false;
      return;
    case 0x100: {
      const bool wasMaster = (m_cr & 0x04) != 0;
      m_cr = value;
      const bool master = (value & 0x04) != 0;
      // Setting the master bit sends a queued address. Clearing it stops, unless bit 0x08 is set
      // during an acknowledged write, which defers the stop until after the next byte.
      if (!wasMaster && master && m_haveAddress) {
        m_haveAddress = false;
        Start(m_pendingAddress);
      } else if (wasMaster && !master) {
        if ((value & 0x08) != 0 && m_busy && !m_read && !m_txError) {
          m_stopAfterNext = true;
        } else {
          Stop();
        }
      }
      return;
    }
    case 0x108:
      // Dynamic mode: a start flag addresses (or restarts) the bus; a stop
      // flag ends a write after its byte, or gives a read's byte count.
      if ((value & 0x100) != 0) {
        Start(static_cast<uint8_t>(value));
        // Start and stop with the address: the bus is busy while the byte
        // is on the wire, here until the status register is next read.
        m_stopOnStatusRead = (value & 0x200) != 0;
        return;
      }
      // A stop flag with the bus idle falls through to the cases below.
      if ((value & 0x200) != 0 && m_busy) {
        if (m_read) {
          m_dynLeft = value & 0xFF;
        } else {
          if (m_acked) Deliver(static_cast<uint8_t>(value));
          Stop();
        }
        return;
      }
      // With the repeated-start bit the next address byte restarts the held
      // bus: no stop, so a pending page write is dropped, the pointer kept.
      if (m_busy && (m_cr & 0x20) != 0) {
        m_cr &= ~0x20u;
        Start(static_cast<uint8_t>(value));
        return;
      }
      // With the bus idle, an address byte waits here until the master bit is set.
      if (!m_busy) {
        m_pendingAddress = static_cast<uint8_t>(value);
        m_haveAddress = true;
        return;
      }
      if (m_acked && !m_read) Deliver(static_cast<uint8_t>(value));
      if (m_stopAfterNext) Stop();
      return;
    default:
      m_regs[offset] = value;
  }
}

void SimXiic::Start(uint8_t addressByte) {
  ++m_transactions;
  m_busy = true;
  m_device = static_cast<uint8_t>(addressByte >> 1);
  m_read = (addressByte & 1) != 0;
  m_wordSet = false;
  m_page.clear();
  m_stopAfterNext = false;
  const bool deaf = std::find(m_deaf.begin(), m_deaf.end(), m_device) != m_deaf.end();
  bool present = m_device == kMux || IsEeprom(m_device);
  // After a page write, the next m_cyclePolls EEPROM addressings get no acknowledge. These polls
  // count even for a device marked deaf.
  if (present && IsEeprom(m_device) && m_cycleLeft > 0) {
    --m_cycleLeft;
    present = false;
  }
  m_acked = present && !deaf;
  // A missing acknowledge sets the transmit error.
  if (!m_acked) m_txError = true;
}

void SimXiic::Deliver(uint8_t byte) {
  if (m_device == kMux) {
    m_mux = byte;
    return;
  }
  if (!IsEeprom(m_device)) return;
  // The first byte written to the EEPROM sets both the page word and the read pointer; later bytes
  // wait for the stop.
  if (!m_wordSet) {
    m_wordSet = true;
    m_pageWord = byte;
    m_pointer[m_device & 3u] = byte;
    return;
  }
  m_page.push_back(byte);
}

void SimXiic::Stop() {
  if (m_busy && m_acked && !m_read && IsEeprom(m_device) && !m_page.empty()) {
    const unsigned bank = m_device & 3u;
    // Bytes wrap within a 16-byte page: word 0x0E with 4 bytes fills 0x0E, 0x0F, 0x00 and 0x01.
    const unsigned pageBase = m_pageWord & ~0x0Fu;
    for (size_t i = 0; i < m_page.size(); ++i) {
      m_eeprom[bank << 8 | (pageBase + ((m_pageWord + i) & 0x0Fu))] = m_page[i];
    }
    m_writesSeen.push_back({m_device, m_pageWord, m_page.size()});
    m_cycleLeft = m_cyclePolls;
  }
  m_page.clear();
  m_busy = false;
  m_stopAfterNext = false;
  m_stopOnStatusRead = false;
}

// -------------------------------------------------- card-management controller

uint32_t SimCmc::Read(uint32_t offset) {
  // running is taken before the count rises. With two start polls, the first two identifier reads
  // after release return 0 and the third returns the identifier.
  const bool running = m_released && !m_neverStart && m_idReads >= m_startPolls;
  if (offset == 0) return m_released ? 1 : 0;
  if (offset == kMap) {
    if (m_released && !m_neverStart && m_idReads < m_startPolls) ++m_idReads;
    return running ? 0x74736574u : 0;
  }
  if (offset == kMap + 4) return running ? 0x00010203u : 0xFFFFFFFFu;
  if (offset == kMap + 0x30C) return running && !m_neverReady ? 1 : 0;
  if (offset == kMap + 0x300) return kMailbox;
  if (offset == kMap + 0x304) return m_error;
  auto it = m_words.find(offset);
  return it == m_words.end() ? 0 : it->second;
}

void SimCmc::Write(uint32_t offset, uint32_t value) {
  if (offset == 0) {
    if (value == 1) {
      ++m_releases;
      m_released = true;
    }
    return;
  }
  m_words[offset] = value;
  // Only a write to map word 0x18 with bit 0x20 set hands over a message.
  if (offset != kMap + 0x18 || (value & 0x20) == 0 || m_neverTake) return;
  ++m_messages;
  const uint32_t header = m_words[kMap + kMailbox];
  if (header >> 24 == 0x04 && !m_neverAnswer) {
    // The payload is packed four bytes per word, little-endian, after the header. A 6-byte payload
    // fills two words, with the top two bytes of the second left zero, and sets the header to 6.
    for (size_t i = 0; i < m_cardInfo.size(); i += 4) {
      uint32_t word = 0;
      for (size_t b = 0; b < 4 && i + b < m_cardInfo.size(); ++b) {
        word |= uint32_t{static_cast<uint8_t>(m_cardInfo[i + b])} << (8 * b);
      }
      m_words[kMap + kMailbox + 4 + static_cast<uint32_t>(i)] = word;
    }
    m_words[kMap + kMailbox] = static_cast<uint32_t>(m_cardInfo.size()) & 0xFFF;
  }
  // Clearing bit 0x20 shows the message was taken; under NeverTake the bit stays set.
  m_words[kMap + 0x18] = value & ~0x20u;
}

// ---------------------------------------------------------------- the shell

SimXilinxShell::SimXilinxShell(SimCard& c, uint32_t shellVersion) : card(c) {
  SimImageLayout layout;
  layout.barSize = 0x400000;
  layout.axiBlockBase = 0x100000;
  card.SetLayout(layout);
  card.SetWord(kShellVersion, shellVersion);
  // The image's one memory controller, calibrated (InstallMemoryControllers
  // replaces it with a model of its own).
  card.SetWord(layout.axiBlockBase + kMemcCountRegister, 1);
  card.SetWord(layout.axiBlockBase + kMemcCalibrationRegister, 1);
  // Each model is mounted at its offset and given the byte span of registers it answers.
  card.AddRegion(0xC0000, 0x10, reset);
  card.AddRegion(0x30100, 0x18, icap);
  card.AddRegion(0x13000, 0x10, timer);
  card.AddRegion(0x80000, 0x200, iic);
  card.AddRegion(0x90000, SimQspi::kRegionBytes, qspi);
  card.AddRegion(0x220000, 0x10000, cmc);
}

}  // namespace veva
