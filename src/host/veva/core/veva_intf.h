// The hardware layer's public functions (the VEVA_ calls), gathered: layer
// state, driver check and board selection; board detection and the platform
// table; AFU, image and card-memory tables; FPGA image information; the
// hardware version table; the inter-process registry and the board locks.
// Each header holds its own contract.
#pragma once

#include "veva/public/platform_paths.h"
#include "veva/public/veva_board.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_board_lock.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_image_info.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_selection.h"
#include "veva/core/veva_shmem.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_version.h"
