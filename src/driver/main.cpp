// main.cpp - the program entry of tolva (being built).
int main() { return 0; }
