// tirn-devhost-login: the login helper that the tirn-devhost server's
// plugin starts as each session's shell (login/login.h).
#include "devhost/login/login.h"

int main() { return devhost::runLogin(); }
