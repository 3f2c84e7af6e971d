/* A C frame with a clean-up, compiled with unwind tables: an exception thrown beneath it runs the
   clean-up through the C language's personality routine. */
static void MarkCleaned(int** cleaned) { **cleaned = 1; }

int RunWithCleanup(void (*callback)(void), int* cleaned) {
  __attribute__((cleanup(MarkCleaned))) int* mark = cleaned;
  callback();
  return *mark;
}
