// Does nothing, built like the program: scripts/run executes it to learn
// whether this kernel runs what the build makes, without running the program.
int main() { return 0; }
