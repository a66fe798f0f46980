/*
 * Gives the JSON shapes of the two updates in a peer's feed and of the variant that holds either
 * one.
 */
#include "core/peer/registry_feed.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Shape<RegistryUpdate>& shape_of(json::For<RegistryUpdate>) {
  static const json::ObjectShape<RegistryUpdate> shape{
      json::required("subnet", &RegistryUpdate::subnet),
      json::required("endpoint_id", &RegistryUpdate::endpoint_id),
      json::required("instance", &RegistryUpdate::instance),
  };
  return shape;
}

const json::Shape<NodeLabelUpdate>& shape_of(json::For<NodeLabelUpdate>) {
  static const json::ObjectShape<NodeLabelUpdate> shape{
      json::required("subnet", &NodeLabelUpdate::subnet),
      json::required("node", &NodeLabelUpdate::node),
      json::required("label", &NodeLabelUpdate::label),
      json::required("epoch", &NodeLabelUpdate::epoch),
  };
  return shape;
}

const json::Untagged<RegistryFeedRecord>& shape_of(json::For<RegistryFeedRecord>) {
  // The alternatives share only the required field subnet: a label line has no endpoint_id or
  // instance, and a row line has no node, label or epoch at its top level.
  static const json::Untagged<RegistryFeedRecord> shape("RegistryFeedRecord");
  return shape;
}

}  // namespace kiv::peer
