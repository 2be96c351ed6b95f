// A "new version" of the service for the roll-back tests: a program with a
// newer version resource that ends at once, before it talks to the service
// control manager.
int wmain() { return 3; }
