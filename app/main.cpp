// The vantrelle program: the real services, handed to start-up.
#include "app/start_up.h"

#include "app/guide_links.h"
#include "credentials/credentials_dialog.h"
#include "download/endpoint_settings.h"

int main(int, char* argv[])
{
    return run_program(argv[0],
        main_window_settings {
            .endpoints = built_in_endpoints,
            .transport = transport_settings {},
            .open_url = open_url_in_browser,
            .front_set_api = front_set_api,
        });
}
