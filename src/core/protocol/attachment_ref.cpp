#include "core/protocol/attachment_ref.h"

#include "base/json/shape.h"

namespace kiv::protocol {

const json::Shape<AttachmentRef>& shape_of(json::For<AttachmentRef>) {
  static const json::Shape<AttachmentRef> shape{
      json::required("name", &AttachmentRef::name),
      json::required("url", &AttachmentRef::url),
      json::required("bytes", &AttachmentRef::bytes),
  };
  return shape;
}

}  // namespace kiv::protocol
