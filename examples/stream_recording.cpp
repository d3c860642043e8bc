// Placeholder until the example host is written.
int main() { return 2; }
