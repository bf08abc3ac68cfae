// Prints the visiting order of two epochs of a sampler over a small dataset,
// and the blocks read from storage in each.
//
//   sampler_epoch [dataset_size [block_size [seed]]]   (defaults: 20 4 42)
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <rvx/rvx.hpp>

int main(int argc, char** argv) {
    try {
        // Text that std::stoull cannot parse throws, which is why the parsing sits inside the try
        // block.
        const std::size_t dataset_size = argc > 1 ? std::stoull(argv[1]) : 20;
        const std::size_t block_size = argc > 2 ? std::stoull(argv[2]) : 4;
        const std::uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 42;

        rvx::Sampler sampler(dataset_size, block_size, seed);
        std::cout << "dataset_size " << sampler.size() << ", block_size " << sampler.block_size() << ", seed "
                  << sampler.seed() << ": " << sampler.num_blocks() << " blocks\n";

        for (const std::size_t epoch : {std::size_t{0}, std::size_t{1}}) {
            // Set before either loop, because both the items and the blocks printed below follow
            // the epoch's order.
            sampler.set_epoch(epoch);
            std::cout << "epoch " << epoch << ":";
            for (std::size_t position = 0; position < sampler.size(); ++position) {
                std::cout << ' ' << sampler[position];
            }
            std::cout << "\nblocks " << epoch << ":";
            // With the defaults, 20 samples in blocks of 4 give 5 ids. Items at positions 0 to 3
            // share the first block read, so each of them divided by 4 gives the first id printed
            // here.
            for (std::size_t position = 0; position < sampler.num_blocks(); ++position) {
                std::cout << ' ' << sampler.get_block_to_load(position);
            }
            std::cout << '\n';
        }
    } catch (const std::exception& e) {
        // Errors go to standard error, apart from the orders on standard output.
        std::cerr << "sampler_epoch: " << e.what() << '\n';
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
