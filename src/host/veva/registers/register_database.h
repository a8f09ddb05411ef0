// The register-field database of the image's mapper and aligner engines:
// 291 named fields (adapter trimming, mapper core, CRC tables, aligner) with
// their place in the engines' register space, width, sign, range and
// fixed-point format, followed by the one-line descriptions of 139 of them.
//
// VEVA_DoInitDatabase appends both to the process-wide lists
// (VEVA_GetRegistersList, VEVA_GetParameterList) without looking at what
// they hold; VEVA_InitDatabase runs it at most once per process once
// InstallRegisterDatabase has registered it, which programs that drive cards
// do before they initialise the layer.
#pragma once

namespace veva {

void VEVA_DoInitDatabase();
// Registers VEVA_DoInitDatabase as the layer's database builder.
void InstallRegisterDatabase();

}  // namespace veva
