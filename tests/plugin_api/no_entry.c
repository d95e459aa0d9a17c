/* A shared object without a plug-in entry. */
int galileoNotAPlugin(void) { return 42; }
