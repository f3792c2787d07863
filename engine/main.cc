// vesk-engine: takes no arguments; any argument ends it with status 2 and no output.
int main(int argc, char**) {
  if (argc > 1) return 2;
  return 0;
}
