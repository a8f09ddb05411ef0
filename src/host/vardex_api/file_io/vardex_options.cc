/*
 * Defines the switches' storage: output starts undecided (-1), and native input starts off.
 */
#include "vardex_api/file_io/vardex_options.h"

std::atomic<int> VardexOptions::linuxnative_asio_output{-1};
std::atomic<bool> VardexOptions::linuxnative_asio_input{false};
