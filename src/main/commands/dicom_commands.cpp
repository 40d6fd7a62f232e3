#include "dicom/echo.hpp"
#include "dicom/store.hpp"
#include "main/commands/commands.hpp"

namespace dederu::commands {

template <>
struct JsonDecoder<dicom::DicomEchoRequest> {
  static Result<dicom::DicomEchoRequest> decode(const Json& value) {
    dicom::DicomEchoRequest request;
    RecordReader reader(value, "DicomEchoRequest");
    reader.required("aet", request.aet);
    reader.required("host", request.host);
    reader.required("port", request.port);
    reader.optional("localAet", request.local_aet);
    return reader.finish(std::move(request));
  }
};

template <>
struct JsonDecoder<dicom::DicomSendRequest> {
  static Result<dicom::DicomSendRequest> decode(const Json& value) {
    dicom::DicomSendRequest request;
    RecordReader reader(value, "DicomSendRequest");
    reader.required("files", request.files);
    reader.required("aet", request.aet);
    reader.required("host", request.host);
    reader.required("port", request.port);
    reader.optional("localAet", request.local_aet);
    return reader.finish(std::move(request));
  }
};

void register_dicom_commands(CommandTable& table) {
  table.add("dicom_echo", {"request"}, [](dicom::DicomEchoRequest request) -> Result<Json> {
    auto result = dicom::dicom_echo(request);
    if (!result) return fail(std::move(result.error()));
    Json out = Json::object();
    out["success"] = result->success;
    out["message"] = result->message;
    return out;
  });
  table.add("dicom_send", {"request"},
            [](dicom::DicomSendRequest request, Job* job) -> Result<Json> {
              auto result = dicom::dicom_send(request, job);
              if (!result) return fail(std::move(result.error()));
              Json out = Json::object();
              out["sent"] = result->sent;
              out["failed"] = result->failed;
              out["errors"] = result->errors;
              return out;
            });
}

}  // namespace dederu::commands
