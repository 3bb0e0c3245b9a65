#include "HttpClient.h"

struct THttpClient::TImpl {};

THttpClient::THttpClient() : FImpl(std::make_unique<TImpl>()) {}
THttpClient::~THttpClient() = default;
bool THttpClient::Get(const std::string&, const std::string&, std::string*) { return false; }
