/*
 * Passes the arguments to app::Main and returns its exit status.
 */
#include "service/app/app.h"

int main(int argc, char** argv) { return pelorin::app::Main(argc, argv); }
