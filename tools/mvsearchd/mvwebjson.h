#pragma once
// The JSON answer of /api/search: the query, the hit count, the page and its hits.
//
//   {"query":"song","category":"all","page":1,"pageSize":50,"total":2,"pages":1,
//    "hits":[{"name":"song.mp3","size":1500,"category":"music","machine":"ROADPC",
//             "address":"127.0.0.1","exceptionName":null,"online":true,"ftp":false,
//             "path":"\\\\ROADPC\\pub\\song.mp3","url":"file://ROADPC/pub/song.mp3"}]}
#include <string>

#include "tools/mvsearchd/mvwebquery.h"
#include "tools/mvsearchd/mvwebsource.h"

namespace mvweb {

std::string RenderJson(const WebQuery& query, const WebResults& results);
// {"error":"...","status":N}
std::string RenderJsonError(int status, const std::string& reason);

}  // namespace mvweb
