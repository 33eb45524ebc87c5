#include "app/run.h"

int main() { return corvane::run(); }
