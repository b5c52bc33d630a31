// Placeholder entry until the server exists.
int main() { return 0; }
