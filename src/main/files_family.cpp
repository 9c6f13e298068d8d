#include "main/files_family.hpp"

#include "files/file_routes.hpp"

namespace ax {

Task<std::optional<ApiAnswer>> route_files_family(const ApiRequest& request, std::filesystem::path data_dir) {
  files::FilesRequest r{request.method, request.path, request.query, request.body, std::move(data_dir)};
  co_return co_await files::route_files_api(std::move(r));
}

}  // namespace ax
