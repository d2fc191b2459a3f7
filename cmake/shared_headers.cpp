// Hosts the shared precompiled headers; it is compiled, never run.
int main() { return 0; }
