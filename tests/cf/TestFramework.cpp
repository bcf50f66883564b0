// A shared library loaded as a framework bundle's executable by the tests.
extern "C" int TessalineTestFrameworkAnswer(void) {
    return 42;
}
