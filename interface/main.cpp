// mvconsole: the operator console. The process-wide objects are the application object and the
// service host, constructed in that order (and destroyed in the reverse order at exit); the host
// reads moravel.ini and the data files of the working directory.
#include "apps/mvservicehost.h"
#include "interface/mvconsoleapp.h"

static MvConsoleApp theApp;
static MvServiceHost theHost;

int main(int argc, char** argv) { return theApp.Run(argc, argv); }
