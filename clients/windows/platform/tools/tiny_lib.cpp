// A tiny shared library the Cloud Files mount tests keep in a sync root and
// load from there (tools/map_child.cpp dlopen).
extern "C" __attribute__((visibility("default"))) int pelora_tiny_answer() { return 42; }
