// The vantrelle program: the real services, handed to start-up.
#include "gui/start_up.h"

#include "gui/guide_links.h"
#include "gui/credentials_dialog.h"
#include "core/transport/endpoint_settings.h"

int main(int argc, char* argv[])
{
    // Designated initialisers must keep the order in which main_window_settings declares its
    // members, and the value run_program returns becomes the exit status of the process.
    return run_program(argc, argv,
        main_window_settings {
            .endpoints = built_in_endpoints,
            .transport = transport_settings {},
            .open_url = open_url_in_browser,
            .ask_and_store_credentials = ask_and_store_credentials,
        });
}
