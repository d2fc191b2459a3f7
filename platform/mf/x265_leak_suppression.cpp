// libx265 3.5 keeps some per-encoder filter buffers past x265_encoder_close; the leak checker
// of sanitizer builds would fail every program that opens an HEVC encoder. The hook is read
// only by the leak checker and does nothing in other builds.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
