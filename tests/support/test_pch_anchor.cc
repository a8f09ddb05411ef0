// Compiles the test programs' shared precompiled header (see
// runfold_test_pch in CMakeLists.txt). It is built as a program, not a
// library, so that it carries the same code-model flags as the test
// programs that reuse the header; it is never run.
int main() { return 0; }
