// The executable of a framework bundle for the framework test.
int TinyFrameworkAnswer(void);
int TinyFrameworkAnswer(void) {
    return 42;
}
