// The deleters of the C libraries' handles, so that each handle, wherever it is made, has one
// owner: a std::unique_ptr with its deleter from here.
#pragma once

#include <curl/curl.h>
#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <png.h>
#include <sqlite3.h>
#include <turbojpeg.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <xlsxwriter.h>

#include <memory>
#include <type_traits>

struct curl_deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct curl_multi_deleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

struct curl_share_deleter {
    void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};

struct curl_slist_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A text that libcurl allocated, such as an escaped parameter.
struct curl_text_deleter {
    void operator()(char* text) const { curl_free(text); }
};

struct database_deleter {
    void operator()(sqlite3* database) const { sqlite3_close(database); }
};
using database_handle = std::unique_ptr<sqlite3, database_deleter>;

struct statement_deleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using statement_handle = std::unique_ptr<sqlite3_stmt, statement_deleter>;

struct turbojpeg_deleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using turbojpeg_handle = std::unique_ptr<void, turbojpeg_deleter>;

struct turbojpeg_buffer_deleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using turbojpeg_buffer = std::unique_ptr<unsigned char, turbojpeg_buffer_deleter>;

// The image's own memory is libpng's; the struct around it is ours, made with new.
struct png_image_deleter {
    void operator()(png_image* image) const
    {
        png_image_free(image);
        delete image;
    }
};

struct workbook_deleter {
    void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};
using workbook_handle = std::unique_ptr<lxw_workbook, workbook_deleter>;

struct unzip_deleter {
    void operator()(unzFile archive) const { unzClose(archive); }
};
using unzip_handle = std::unique_ptr<std::remove_pointer_t<unzFile>, unzip_deleter>;

struct digest_deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// ICU's text over a UTF-8 string, which it reads in place, and a break iterator over it; the
// text must outlive the iterator that reads it.
struct icu_text_deleter {
    void operator()(UText* text) const { utext_close(text); }
};
using icu_text_handle = std::unique_ptr<UText, icu_text_deleter>;

struct break_iterator_deleter {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
using break_iterator_handle = std::unique_ptr<UBreakIterator, break_iterator_deleter>;

struct x509_deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using x509_handle = std::unique_ptr<X509, x509_deleter>;

struct private_key_deleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using private_key_handle = std::unique_ptr<EVP_PKEY, private_key_deleter>;

// A TLS session, as a ticket a server sent to resume one later connection.
struct tls_session_deleter {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using tls_session_handle = std::unique_ptr<SSL_SESSION, tls_session_deleter>;
