// Compiles the libraries' shared precompiled header (runfold_lib_pch in
// Runfold.cmake). A static library like the ones that reuse the header, so
// that it is compiled with their flags; nothing links it.
