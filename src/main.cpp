#include "app/shell/run.h"

int main() { corvane::run(); }
