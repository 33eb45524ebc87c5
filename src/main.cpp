#include "app/run.h"

int main() { corvane::run(); }
