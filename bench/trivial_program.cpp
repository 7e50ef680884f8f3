// The floor of any process start: a program that links nothing beyond the C++ runtime and ends.
int main() {
  return 0;
}
