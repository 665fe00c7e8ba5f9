/*
 * Keeps an ordered list of archetype steps and shows each one to the registered filters. New steps
 * go through Record, which stores the step and then offers it to the filters, while a late filter
 * gets the earlier steps replayed. Callbacks receive the builder itself, so they can record steps
 * while being called; version counters turn the unsupported cases into exceptions.
 */
#include "halvern/api/ArchetypeBuilder.hpp"

#include "halvern/native/Errors.hpp"

namespace halvern::api {

namespace {
const char* const kCollectionModified = "Collection was modified; enumeration operation may not execute.";
}

ArchetypeBuilder& ArchetypeBuilder::AddTags(const kelpie::engine::ecs::Tags& tags) {
  return Record(Step{Step::kTags, nullptr, nullptr, nullptr, tags, 0, 0});
}

ArchetypeBuilder& ArchetypeBuilder::Add(int struct_index, int stride) {
  return Record(Step{Step::kStride, nullptr, nullptr, nullptr, {}, struct_index, stride});
}

ArchetypeBuilder& ArchetypeBuilder::Record(Step step) {
  steps_.push_back(std::move(step));
  ++steps_version_;
  // Offered at once to every filter; the step stays recorded if a filter fails.
  const std::uint64_t filters_version = filters_version_;
  // Looked up again by index for each filter, since a filter that records a further step can
  // reallocate steps_.
  const std::size_t index = steps_.size() - 1;
  for (std::size_t i = 0; i < filters_.size(); ++i) {
    Offer(steps_[index], *filters_[i]);
    // Checked after the callback returns, so a filter registered from inside it stays registered
    // although this throws.
    if (filters_version_ != filters_version) throw InvalidOperationException(kCollectionModified);
  }
  return *this;
}

void ArchetypeBuilder::Offer(const Step& step, IArchetypeBuilderCallback& callback) {
  switch (step.kind) {
    case Step::kComponent:
      callback.AcceptComponentType(*this, *step.component, step.value.get());
      break;
    case Step::kTag:
      callback.AcceptTag(*this, *step.tag);
      break;
    case Step::kTags:
      callback.AcceptTags(*this, step.tags);
      break;
    case Step::kStride:
      callback.AcceptStrideComponent(*this, step.struct_index, step.stride);
      break;
  }
}

// The callback must not record steps: with three steps, recording one during the first leaves four
// in the list, throws, and never offers the second.
void ArchetypeBuilder::Accept(IArchetypeBuilderCallback& callback) {
  const std::uint64_t version = steps_version_;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    Step step = steps_[i];  // a copy: recording may grow the list
    Offer(step, callback);
    if (steps_version_ != version) throw InvalidOperationException(kCollectionModified);
  }
}

ArchetypeBuilder& ArchetypeBuilder::RegisterFilter(IArchetypeBuilderCallback& filter) {
  // Only the pointer is kept, so the filter must outlive its use here. Registering it twice means
  // it is offered each new step twice.
  filters_.push_back(&filter);
  ++filters_version_;
  // Steps the filter records now reach it through Record, not twice.
  const std::vector<Step> copy = steps_;
  for (const Step& step : copy) Offer(step, filter);
  return *this;
}

std::string ArchetypeBuilder::ToString() const {
  std::string text = "[";
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (i > 0) text += ", ";
    const Step& s = steps_[i];
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, a false
    // positive) on a literal + std::string temporary.
    switch (s.kind) {
      case Step::kComponent:
        text += s.component->type->name;
        break;
      case Step::kTag:
        text += '#';
        text += s.tag->type->name;
        break;
      case Step::kTags:
        text += "#tags(";
        text += std::to_string(s.tags.Count());
        text += ')';
        break;
      case Step::kStride:
        text += "mod:";
        text += std::to_string(s.struct_index);
        text += '/';
        // Struct index 5 with stride 16 gives "mod:5/16".
        text += std::to_string(s.stride);
        break;
    }
  }
  return text + "]";
}

}  // namespace halvern::api
