// A program linked exactly as the launcher links its libraries, so that the tests can hold the
// shared libraries it loads against the licence list.
int main() { return 0; }
